// The real-bus backend on a machine without USB, and the run loop it runs on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/usb/CLibusbBackend.h"
#include "platform/usb/CUsbNotificationPort.h"
#include "platform/usb/CUsbRunLoop.h"

namespace {

void Ignore(void *, const UsbDeviceId &) { ADD_FAILURE() << "no device expected"; }

// Both with the context skipped for want of a bus and with one forced.
class LibusbBackendTest : public ::testing::TestWithParam<bool> {};

TEST_P(LibusbBackendTest, StartsAndStopsCleanlyWithoutDevices)
{
    CLibusbBackend backend(GetParam());
    std::vector<UsbDeviceId> devices;
    backend.Enumerate(&devices);
    EXPECT_TRUE(devices.empty());
    std::unique_ptr<IUsbDevice> device;
    EXPECT_EQ(backend.OpenDevice(0x14100000, &device), kUsbNoDevice);

    CUsbRunLoop loop;
    ASSERT_TRUE(loop.IsValid());
    {
        CUsbNotificationPort port({&backend});
        port.Attach(&loop);  // may find nothing to watch
        EXPECT_EQ(port.AddMatchingNotification(0x3A5C, 0x0713, &Ignore, nullptr), kUsbSuccess);
        std::thread runner([&] { loop.Run(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.Stop();
        runner.join();
        port.Detach();
    }
}

INSTANTIATE_TEST_SUITE_P(RequireBus, LibusbBackendTest, ::testing::Bool());

TEST(LibusbErrorTest, MapsTransferErrorsToTheCodesDriversTest)
{
    EXPECT_EQ(CLibusbBackend::MapError(LIBUSB_ERROR_PIPE), kUsbPipeStalled);
    EXPECT_EQ(CLibusbBackend::MapError(LIBUSB_ERROR_TIMEOUT), kUsbTransactionTimeout);
    EXPECT_EQ(CLibusbBackend::MapError(LIBUSB_ERROR_BUSY), kUsbExclusiveAccess);
    EXPECT_EQ(CLibusbBackend::MapError(LIBUSB_ERROR_INTERRUPTED), kUsbAborted);
    EXPECT_EQ(CLibusbBackend::MapError(LIBUSB_ERROR_NO_DEVICE), kUsbNoDevice);
    // A node the user may not open is no other client's exclusive access:
    // the banking drivers reset a device on that.
    EXPECT_EQ(CLibusbBackend::MapError(LIBUSB_ERROR_ACCESS), kUsbNotPermitted);
}

TEST(UsbRunLoopTest, StopBeforeRunReturnsAtOnce)
{
    CUsbRunLoop loop;
    loop.Stop();
    loop.Run();
    EXPECT_FALSE(loop.RunOnce(1000));
}

} // namespace
