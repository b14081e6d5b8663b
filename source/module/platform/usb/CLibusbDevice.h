/*
 * Declares a USB device and its interfaces over one shared libusb handle. The device hands out
 * interface objects that own a share of the handle themselves, so they may outlive it. Each
 * interface tracks its own claim and checks it before reading or writing.
 */
#pragma once

#include <libusb.h>

#include <memory>
#include <vector>

#include "platform/usb/CLibusbHandle.h"
#include "platform/usb/IUsbDevice.h"

class CLibusbDevice final : public IUsbDevice {
public:
    CLibusbDevice(std::shared_ptr<CLibusbHandle> handle, UsbDeviceId id);

    UsbDeviceId Id() const override { return id_; }
    UsbReturn Open(bool seize) override;
    UsbReturn Close() override;
    UsbReturn ReEnumerate() override;
    UsbReturn DeviceRequest(UsbControlRequest *request) override;
    UsbReturn GetNumInterfaces(uint8_t *count) override;
    UsbReturn GetInterface(uint8_t index, std::unique_ptr<IUsbInterface> *out) override;

private:
    /* Shared with each interface that GetInterface creates; the last owner closes it. */
    std::shared_ptr<CLibusbHandle> handle_;
    UsbDeviceId id_;
};

class CLibusbInterface final : public IUsbInterface {
public:
    CLibusbInterface(std::shared_ptr<CLibusbHandle> handle, uint8_t number, std::vector<UsbPipeProperties> pipes);
    ~CLibusbInterface() override;

    UsbReturn Open() override;
    UsbReturn Close() override;
    UsbReturn GetNumEndpoints(uint8_t *count) override;
    UsbReturn GetPipeProperties(uint8_t pipeRef, UsbPipeProperties *properties) override;
    UsbReturn ReadPipe(uint8_t pipeRef, uint8_t *buffer, uint32_t *size, uint32_t timeoutMs) override;
    UsbReturn WritePipe(uint8_t pipeRef, const uint8_t *buffer, uint32_t size, uint32_t timeoutMs) override;
    UsbReturn ClearPipeStallBothEnds(uint8_t pipeRef) override;

private:
    /* Null for pipe 0 and for numbers past the table. The pointer refers into pipes_, which stays
       unchanged after construction. */
    const UsbPipeProperties *Pipe(uint8_t pipeRef) const;
    UsbReturn Transfer(const UsbPipeProperties &pipe, uint8_t *buffer, uint32_t size, uint32_t *done,
                       uint32_t timeoutMs);

    std::shared_ptr<CLibusbHandle> handle_;
    uint8_t number_;
    std::vector<UsbPipeProperties> pipes_;
    /* True only between a successful Open and the next Close; the destructor releases the
       interface if it is still set. */
    bool claimed_ = false;
};
