#pragma once

#include <cstdint>
#include <memory>

#include "platform/usb/UsbTypes.h"

// One interface of an opened device. Pipe references count the interface's
// endpoints from 1 in descriptor order; 0 is the default control pipe.
class IUsbInterface {
public:
    virtual ~IUsbInterface() = default;

    // Claims the interface; kUsbExclusiveAccess while another client holds it.
    virtual UsbReturn Open() = 0;
    virtual UsbReturn Close() = 0;

    virtual UsbReturn GetNumEndpoints(uint8_t *count) = 0;
    virtual UsbReturn GetPipeProperties(uint8_t pipeRef, UsbPipeProperties *properties) = 0;

    // size: in, the capacity; out, the bytes read.
    virtual UsbReturn ReadPipe(uint8_t pipeRef, uint8_t *buffer, uint32_t *size, uint32_t timeoutMs) = 0;
    virtual UsbReturn WritePipe(uint8_t pipeRef, const uint8_t *buffer, uint32_t size, uint32_t timeoutMs) = 0;
    virtual UsbReturn ClearPipeStallBothEnds(uint8_t pipeRef) = 0;
};

// An attached USB device, found by its location id. Control requests need no
// open; pipes belong to an opened interface.
class IUsbDevice {
public:
    virtual ~IUsbDevice() = default;

    virtual UsbDeviceId Id() const = 0;
    uint32_t GetLocationId() const { return Id().locationId; }
    uint16_t GetDeviceVendor() const { return Id().vendorId; }
    uint16_t GetDeviceProduct() const { return Id().productId; }

    // Opens the device for this client. Without seize, a device that another
    // client holds open gives kUsbExclusiveAccess; with it, the device is
    // taken over.
    virtual UsbReturn Open(bool seize) = 0;
    virtual UsbReturn Close() = 0;
    virtual UsbReturn ReEnumerate() = 0;

    virtual UsbReturn DeviceRequest(UsbControlRequest *request) = 0;

    virtual UsbReturn GetNumInterfaces(uint8_t *count) = 0;
    // The interface at index (0 first) of the active configuration.
    virtual UsbReturn GetInterface(uint8_t index, std::unique_ptr<IUsbInterface> *out) = 0;
};
