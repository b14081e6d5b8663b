#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usb/IUsbBackend.h"

// The process's USB buses: the emulated bus first, then the real one. The
// object lives until the process ends (never destroyed, so that a monitor
// or a driver stopping at exit never finds it gone).
class CUsbBus {
public:
    static CUsbBus &Instance();

    // The backends in search order.
    const std::vector<IUsbBackend *> &Backends() const { return backends_; }

    // Attached devices with that vendor and product id, in bus order.
    void FindDevices(uint16_t vendorId, uint16_t productId, std::vector<UsbDeviceId> *devices);
    // Opens the device at the location id on whichever bus has it.
    UsbReturn OpenDevice(uint32_t locationId, std::unique_ptr<IUsbDevice> *out);

private:
    CUsbBus();
    std::vector<std::unique_ptr<IUsbBackend>> owned_;
    std::vector<IUsbBackend *> backends_;
};
