#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usb/IUsbDevice.h"
#include "platform/usb/UsbTypes.h"

class CUsbRunLoop;

// Receives a backend's arrivals and removals, on the run loop's thread.
class IUsbHotplugSink {
public:
    virtual ~IUsbHotplugSink() = default;
    virtual void OnDeviceArrived(const UsbDeviceId &id) = 0;
    virtual void OnDeviceRemoved(uint32_t locationId) = 0;
};

// One way of reaching USB devices: the real bus or the emulated one.
class IUsbBackend {
public:
    virtual ~IUsbBackend() = default;

    // The devices attached now.
    virtual void Enumerate(std::vector<UsbDeviceId> *devices) = 0;

    // Opens a handle on the device at that location; kUsbNoDevice when this
    // backend has none there.
    virtual UsbReturn OpenDevice(uint32_t locationId, std::unique_ptr<IUsbDevice> *out) = 0;

    // Starts reporting arrivals and removals through the run loop, which must
    // outlive the watch; false when the backend cannot watch (it then
    // reports nothing). StopWatching ends it.
    virtual bool StartWatching(CUsbRunLoop *loop, IUsbHotplugSink *sink) = 0;
    virtual void StopWatching() = 0;
};
