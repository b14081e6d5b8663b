// The emulated bus against the token emulator: matching notifications,
// terminations, device handles, exclusive access and injected faults.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "BuildSettings.h"
#include "ipc/RuntimeDirectory.h"
#include "platform/usb/CEmulatedBackend.h"
#include "platform/usb/CUsbNotificationPort.h"
#include "platform/usb/CUsbRunLoop.h"
#include "support/TokenEmulator.h"

namespace {

constexpr uint16_t kMassProduct = 0x0713;
constexpr uint16_t kHidProduct = 0x0727;
constexpr uint16_t kK7Product = 0x0702;

// Serves as the context of both callbacks. `port` must be set before a matching notification is
// added, because OnMatch uses it and can run during that very call.
struct Recorder {
    CUsbNotificationPort *port = nullptr;
    std::vector<std::string> log;  // "+product location" and "-location"

    static void OnMatch(void *context, const UsbDeviceId &id)
    {
        auto *self = static_cast<Recorder *>(context);
        char line[64];
        std::snprintf(line, sizeof line, "+%04x %08x", id.productId, id.locationId);
        self->log.push_back(line);
        // The handle is dropped since no test withdraws the notification. Registering here means a
        // removal is logged just for a device whose arrival was logged first.
        uint64_t handle = 0;
        self->port->AddTerminationNotification(id.locationId, &Recorder::OnGone, self, &handle);
    }
    static void OnGone(void *context, uint32_t location)
    {
        char line[32];
        std::snprintf(line, sizeof line, "-%08x", location);
        static_cast<Recorder *>(context)->log.push_back(line);
    }
};

// The emulator belongs to the fixture, so it outlives the backend, port and loop that a test
// creates as locals.
class EmulatedBusTest : public ::testing::Test {
protected:
    // Runs the loop until the log has n entries or two seconds pass.
    void RunUntil(CUsbRunLoop &loop, const Recorder &recorder, size_t n)
    {
        // Up to 200 rounds of 10 ms each. Running out of time is not reported here, so callers
        // check the log afterwards.
        for (int i = 0; i < 200 && recorder.log.size() < n; ++i)
            loop.RunOnce(10);
    }

    std::unique_ptr<IUsbDevice> Open(CEmulatedBackend &backend, const std::string &location)
    {
        // Locations are passed around as hexadecimal text, so "00000030" opens 0x30. A failed open
        // is recorded but still returns a null pointer, which callers have to check before use.
        std::unique_ptr<IUsbDevice> device;
        EXPECT_EQ(backend.OpenDevice(std::strtoul(location.c_str(), nullptr, 16), &device), kUsbSuccess);
        return device;
    }

    TokenEmulator emulator_;
};

TEST_F(EmulatedBusTest, MatchesReportPresentDevicesInRegistrationOrderThenArrivalsAndRemovals)
{
    // Plugged in an order that matches neither the registrations nor the locations, so the
    // expected log can come from neither plug order nor chance.
    ASSERT_EQ(emulator_.Plug("k7", "30"), "00000030");
    ASSERT_EQ(emulator_.Plug("mass", "20"), "00000020");
    ASSERT_EQ(emulator_.Plug("mass", "10"), "00000010");

    CEmulatedBackend backend;
    CUsbRunLoop loop;
    CUsbNotificationPort port({&backend});
    Recorder recorder;
    recorder.port = &port;
    ASSERT_TRUE(port.Attach(&loop));
    for (uint16_t product : {kMassProduct, kHidProduct, kK7Product})
        port.AddMatchingNotification(VARNEX_USB_VENDOR_ID, product, &Recorder::OnMatch, &recorder);
    // No loop round has run yet, so devices already present are reported inside
    // AddMatchingNotification. Products follow the order of registration, and the two mass tokens
    // follow their locations, 10 before 20, although 20 was plugged first. The HID product has no
    // device and logs nothing.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"+0713 00000010", "+0713 00000020", "+0702 00000030"}));

    ASSERT_EQ(emulator_.Plug("hid", "40"), "00000040");
    // Waiting for each entry before the next plug or unplug keeps the log's order fixed, which the
    // exact comparison below needs.
    RunUntil(loop, recorder, 4);
    ASSERT_TRUE(emulator_.Unplug("20"));
    RunUntil(loop, recorder, 5);
    ASSERT_TRUE(emulator_.Unplug("40"));
    RunUntil(loop, recorder, 6);
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"+0713 00000010", "+0713 00000020", "+0702 00000030",
                                                      "+0727 00000040", "-00000020", "-00000040"}));

    // Stopping pulls every token; each remaining device terminates once.
    emulator_.Stop();
    RunUntil(loop, recorder, 8);
    // Twenty more rounds give a second termination for the same device time to arrive; stopping at
    // 8 entries would miss it.
    for (int i = 0; i < 20; ++i)
        loop.RunOnce(10);
    ASSERT_EQ(recorder.log.size(), 8u);
    // Counting instead of comparing positions, because the order in which the last two devices go
    // is not part of what is checked.
    EXPECT_EQ(std::count(recorder.log.begin(), recorder.log.end(), "-00000010"), 1);
    EXPECT_EQ(std::count(recorder.log.begin(), recorder.log.end(), "-00000030"), 1);
}

TEST_F(EmulatedBusTest, DeviceHandleDescribesDeviceAndEnforcesExclusiveAccess)
{
    std::string location = emulator_.Plug("hid");
    ASSERT_FALSE(location.empty());
    CEmulatedBackend backend;
    auto first = Open(backend, location);
    auto second = Open(backend, location);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->GetDeviceVendor(), VARNEX_USB_VENDOR_ID);
    EXPECT_EQ(first->GetDeviceProduct(), kHidProduct);
    EXPECT_EQ(first->GetLocationId(), std::strtoul(location.c_str(), nullptr, 16));

    EXPECT_EQ(first->Open(false), kUsbSuccess);
    // Two handles to one device: a plain open is refused while the other handle holds it, and
    // passing true takes it over.
    EXPECT_EQ(second->Open(false), kUsbExclusiveAccess);
    EXPECT_EQ(second->Open(true), kUsbSuccess);  // seize

    // The HID model's second interface has one interrupt IN and one OUT pipe.
    uint8_t interfaces = 0;
    ASSERT_EQ(first->GetNumInterfaces(&interfaces), kUsbSuccess);
    ASSERT_EQ(interfaces, 2);
    std::unique_ptr<IUsbInterface> a, b;
    // Interface indexes start at 0, so 1 is the second. It is fetched through both device handles
    // to show that an interface has its own exclusive access, apart from the device's.
    ASSERT_EQ(first->GetInterface(1, &a), kUsbSuccess);
    ASSERT_EQ(second->GetInterface(1, &b), kUsbSuccess);
    uint8_t endpoints = 0;
    ASSERT_EQ(a->GetNumEndpoints(&endpoints), kUsbSuccess);
    ASSERT_EQ(endpoints, 2);
    UsbPipeProperties in, out;
    ASSERT_EQ(a->GetPipeProperties(1, &in), kUsbSuccess);
    ASSERT_EQ(a->GetPipeProperties(2, &out), kUsbSuccess);
    EXPECT_EQ(in.direction, UsbDirection::In);
    EXPECT_EQ(in.transferType, UsbTransferType::Interrupt);
    EXPECT_EQ(out.direction, UsbDirection::Out);
    UsbPipeProperties control;
    // Pipe 0 is the control pipe. GetNumEndpoints does not count it, so with 2 endpoints the valid
    // pipe numbers are 0, 1 and 2, and 3 is refused further down.
    ASSERT_EQ(a->GetPipeProperties(0, &control), kUsbSuccess);
    EXPECT_EQ(control.direction, UsbDirection::Any);

    // One HID report with a whole GET CHALLENGE.
    uint8_t packet[64] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
    // The pipes can be described before the interface is open, but a transfer is refused.
    EXPECT_EQ(a->WritePipe(2, packet, sizeof packet, 1000), kUsbNotOpen);
    ASSERT_EQ(a->Open(), kUsbSuccess);
    EXPECT_EQ(b->Open(), kUsbExclusiveAccess);
    EXPECT_EQ(a->WritePipe(2, packet, sizeof packet, 1000), kUsbSuccess);
    // Carries the buffer's capacity into ReadPipe and the number of bytes read back out.
    uint32_t size = sizeof packet;
    EXPECT_EQ(a->ReadPipe(1, packet, &size, 1000), kUsbSuccess);
    ASSERT_EQ(size, 64u);  // its answer: 8 bytes and 9000
    // The answer's length is 8 bytes of challenge plus 2 of status, 10 in all. With data from
    // index 6, the status begins at 6 + 8 = 14.
    EXPECT_EQ(packet[1], 10);
    EXPECT_EQ(packet[14], 0x90);
    // Wrong direction or an unknown pipe never reaches the device.
    EXPECT_EQ(a->WritePipe(1, packet, sizeof packet, 1000), kUsbBadArgument);
    EXPECT_EQ(a->GetPipeProperties(3, &in), kUsbBadArgument);
    // Closing a releases the interface, so the open that b was refused before now succeeds.
    ASSERT_EQ(a->Close(), kUsbSuccess);
    EXPECT_EQ(b->Open(), kUsbSuccess);
}

TEST_F(EmulatedBusTest, InjectedFaultsFailTransfersAndPullTheTokenMidTransfer)
{
    std::string location = emulator_.Plug("k7");
    ASSERT_FALSE(location.empty());
    CEmulatedBackend backend;
    auto device = Open(backend, location);
    ASSERT_TRUE(device);
    uint8_t frame[64] = {0, 5, 0, 0, 0, 5, 1, 2, 3, 4, 5};
    // The top bit of the first field gives the direction: clear in 0x21 for sending, set in 0xA1
    // for receiving. Both requests use the same frame, so a received answer replaces the bytes a
    // later send carries.
    UsbControlRequest send{0x21, 0x09, 0, 0, sizeof frame, frame};
    UsbControlRequest receive{0xA1, 0x01, 0, 0, sizeof frame, frame};
    EXPECT_EQ(device->DeviceRequest(&send), kUsbSuccess);
    EXPECT_EQ(send.transferred, 64u);

    // The count covers transfers in either direction: the send and the first receive use up the
    // two failures, and the next receive succeeds.
    ASSERT_EQ(emulator_.Run({"fault", location, "transfer-error", "2"}), 0);
    EXPECT_EQ(device->DeviceRequest(&send), kUsbError);
    EXPECT_EQ(device->DeviceRequest(&receive), kUsbError);
    EXPECT_EQ(device->DeviceRequest(&receive), kUsbSuccess);

    // A late answer times the request out and is not taken for the next one's.
    ASSERT_EQ(emulator_.Run({"fault", location, "delay", "300"}), 0);
    // 50 ms is shorter than the injected 300 ms delay, so this request must time out. The send
    // after it gets 2000 ms, enough to outlast the late answer.
    receive.timeoutMs = 50;
    EXPECT_EQ(device->DeviceRequest(&receive), kUsbTransactionTimeout);
    send.timeoutMs = 2000;
    EXPECT_EQ(device->DeviceRequest(&send), kUsbSuccess);
    EXPECT_EQ(send.transferred, 64u);

    ASSERT_EQ(emulator_.Run({"fault", location, "remove-mid-transfer"}), 0);
    CUsbRunLoop loop;
    CUsbNotificationPort port({&backend});
    Recorder recorder;
    recorder.port = &port;
    ASSERT_TRUE(port.Attach(&loop));
    // The fault is armed but nothing has been pulled yet, so the token is still reported as
    // present. It has to be, or no termination would be registered for it.
    port.AddMatchingNotification(VARNEX_USB_VENDOR_ID, kK7Product, &Recorder::OnMatch, &recorder);
    ASSERT_EQ(recorder.log.size(), 1u);
    // This transfer sets off the removal and already fails with it. The termination, by contrast,
    // reaches the recorder through the loop, hence the wait that follows.
    EXPECT_EQ(device->DeviceRequest(&send), kUsbNoDevice);
    RunUntil(loop, recorder, 2);
    // Plug returns the location as eight lowercase hexadecimal digits, the form OnGone prints, so
    // the texts can be compared directly.
    EXPECT_EQ(recorder.log.back(), "-" + location);
    EXPECT_EQ(device->DeviceRequest(&send), kUsbNoDevice);
    std::unique_ptr<IUsbDevice> again;
    EXPECT_EQ(backend.OpenDevice(std::strtoul(location.c_str(), nullptr, 16), &again), kUsbNoDevice);

    std::string list;
    ASSERT_EQ(emulator_.Run({"list"}, &list), 0);
    EXPECT_EQ(list, "");
}

TEST_F(EmulatedBusTest, ListShowsLocationModelStateFileAndCount)
{
    // XDG_RUNTIME_DIR must be set for this test, since a std::string cannot be built from a null
    // pointer.
    std::string state = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/mass.state";
    // Locations are read as hexadecimal in either case and normalised: "1A2B" becomes "00001a2b",
    // and "1a2b" below therefore names the same place. A refused plug returns an empty string.
    ASSERT_EQ(emulator_.Plug("mass", "1A2B", state), "00001a2b");
    EXPECT_EQ(emulator_.Plug("k7", "1a2b"), "");  // location in use
    EXPECT_EQ(emulator_.Plug("hid", "", state), "");  // state file in use
    EXPECT_EQ(emulator_.Run({"plug", "--model", "x9"}), 2);
    EXPECT_EQ(emulator_.Run({"press", "1a2b"}), 0);
    EXPECT_EQ(emulator_.Run({"refuse", "1a2b"}), 0);
    EXPECT_NE(emulator_.Run({"press", "99"}), 0);
    std::string list;
    ASSERT_EQ(emulator_.Run({"list"}, &list), 0);
    // Fields are separated by tabs. The last one is still 0 after the press and the refuse above.
    EXPECT_EQ(list, "00001a2b\tmass\t" + state + "\t0\n");
    ASSERT_TRUE(emulator_.Unplug("1a2b"));
    // The state file stays, and a token of another model cannot take it.
    EXPECT_EQ(access(state.c_str(), F_OK), 0);
    EXPECT_EQ(emulator_.Plug("k7", "", state), "");
    // With no location given, the emulator assigns one. The unplugged token's state file can be
    // taken again by the same model.
    EXPECT_EQ(emulator_.Plug("mass", "", state), "e0000001");
}

// The runtime directory must be the user's own and private at each level.
TEST(RuntimeDirTest, AcceptsOnlyPrivateDirectoriesOfTheUser)
{
    std::string base = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    ASSERT_EQ(RuntimeDirectory::Get(&dir), kServiceOk);
    EXPECT_EQ(dir, base + "/varnex");
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // Exactly 0700: group and others get nothing, and the owner needs all three bits to create and
    // reach entries inside.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(RuntimeDirectory::GetSubdirectory("usb", &dir), kServiceOk);
    EXPECT_EQ(dir, base + "/varnex/usb");

    // `dir` is the usb directory here. Read and search rights for others are enough to have it
    // refused, although nobody else could write to it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_NE(RuntimeDirectory::GetSubdirectory("usb", &dir), kServiceOk);
    // The real directory has to go before a link can take its name. Paths are built from `base`
    // from here on, so they do not depend on what the refused call left in `dir`.
    ASSERT_EQ(rmdir((base + "/varnex/usb").c_str()), 0);
    // The link's target is itself private and the user's own, so the refusal can come just from
    // the link, not from the mode or owner behind it.
    ASSERT_EQ(mkdir((base + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (base + "/varnex/usb").c_str()), 0);
    EXPECT_NE(RuntimeDirectory::GetSubdirectory("usb", &dir), kServiceOk);
}

} // namespace
