#pragma once

#include <umockdev.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/usb/IUsbBackend.h"
#include "support/usbfs/CUsbfsDevice.h"

// Mirrors the emulator's bus into a umockdev testbed: each plugged token
// becomes a USB device in sysfs (bus 1, one port per emulator location,
// a new device number at each plug, as the kernel gives) with its usbfs
// node, answered by a CUsbfsDevice; plugs and pulls reach the testbed's
// udev monitors as add and remove events. Runs on one thread.
class CUsbfsBridge final : public IUsbHotplugSink {
public:
    // Nodes of the locations in denied are made unreadable (mode 0).
    CUsbfsBridge(UMockdevTestbed *testbed, std::string busDir, std::set<uint32_t> denied);
    ~CUsbfsBridge() override;

    void OnDeviceArrived(const UsbDeviceId &id) override;
    void OnDeviceRemoved(uint32_t locationId) override;
    // The location's later plugs get the usual mode (the udev rule is in).
    void Allow(uint32_t locationId) { denied_.erase(locationId); }

private:
    struct Plugged {
        std::string syspath;
        std::shared_ptr<CUsbfsDevice> device;
    };

    UMockdevTestbed *testbed_;
    std::string busDir_;
    std::set<uint32_t> denied_;
    std::map<uint32_t, Plugged> plugged_;
    std::map<uint32_t, unsigned> ports_;
    unsigned nextDeviceNumber_ = 2;
    // A pulled device's handler stays attached to its gone node, answering
    // ENODEV to files still open on it.
    std::vector<std::shared_ptr<CUsbfsDevice>> pulled_;
};
