#pragma once

#include <libusb.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "platform/usb/CUsbRunLoop.h"
#include "platform/usb/IUsbBackend.h"

// Real devices through libusb-1.0. The context is made on first use; a
// machine without a USB bus gives no context, and then no devices, no
// descriptors to poll and no thread.
class CLibusbBackend final : public IUsbBackend, private IUsbRunLoopSource {
public:
    // With requireBus, a machine whose kernel shows no USB bus gets no
    // context at all (libusb would still start its event thread).
    // Devices of tokenVendor that the user may not open are left out of the
    // enumeration and the arrivals (the slot shows no token), and said once
    // in the system log with the reason and the udev rule that fixes it.
    explicit CLibusbBackend(bool requireBus = true, uint16_t tokenVendor = 0)
        : tokenVendor_(tokenVendor), requireBus_(requireBus)
    {
    }
    ~CLibusbBackend() override;

    void Enumerate(std::vector<UsbDeviceId> *devices) override;
    UsbReturn OpenDevice(uint32_t locationId, std::unique_ptr<IUsbDevice> *out) override;
    bool StartWatching(CUsbRunLoop *loop, IUsbHotplugSink *sink) override;
    void StopWatching() override;

    // True once a context has been made (tests: a machine without a bus
    // makes none).
    bool HasContext();

    // The stable location id of a device: the bus number in the top byte,
    // then one nibble per port on the path from the root.
    static uint32_t LocationOf(libusb_device *device);
    static UsbReturn MapError(int libusbError);
    // The line logged for a token the user may not open.
    static std::string DeniedMessage(const UsbDeviceId &id, const char *node, const char *reason);

private:
    libusb_context *Context();
    void Prepare(std::vector<pollfd> *fds, int *timeoutMs) override;
    void Dispatch(const pollfd *fds, size_t count) override;
    static int LIBUSB_CALL OnHotplug(libusb_context *ctx, libusb_device *device, libusb_hotplug_event event,
                                     void *user);

    // libusb runs hotplug callbacks inside its event handling, with its
    // locks held. They only queue the event and wake the run loop; the
    // monitor thread reports it afterwards.
    struct HotplugEvent {
        bool arrived;
        UsbDeviceId id;
    };
    void QueueHotplug(const HotplugEvent &event);
    void ReportQueuedHotplug();

    // False for a token whose device node the user may not open; says why
    // once per plug.
    bool MayOpen(libusb_device *device, const UsbDeviceId &id);
    void WarnDenied(const UsbDeviceId &id, const char *node, const char *reason);
    void ForgetDenied(uint32_t locationId);

    std::mutex lock_;
    std::mutex deniedLock_;
    std::set<uint32_t> denied_;
    uint16_t tokenVendor_;
    std::mutex hotplugLock_;
    std::deque<HotplugEvent> hotplugQueue_;
    int wakeFd_ = -1;
    bool requireBus_;
    bool tried_ = false;
    libusb_context *context_ = nullptr;
    // Hotplug alone, handled on the monitor thread: no device is opened in
    // it, so that thread never completes (and libusb 1.0.26 never races
    // over) a transfer an application thread waits for in context_.
    libusb_context *watchContext_ = nullptr;
    CUsbRunLoop *loop_ = nullptr;
    IUsbHotplugSink *sink_ = nullptr;
    libusb_hotplug_callback_handle hotplug_ = 0;
    bool hotplugRegistered_ = false;
};
