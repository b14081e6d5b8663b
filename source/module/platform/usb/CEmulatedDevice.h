#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/EmuWire.h"
#include "platform/usb/IUsbDevice.h"

// One connection to a virtual device's socket, shared by the device handle
// and its interfaces. Requests are serialised: one outstanding at a time.
class CEmuConnection {
public:
    CEmuConnection() = default;
    virtual ~CEmuConnection();
    CEmuConnection(const CEmuConnection &) = delete;
    CEmuConnection &operator=(const CEmuConnection &) = delete;

    // Connects to the socket at path after checking that it is a socket of
    // ours and that the peer runs as us, then reads the descriptor.
    UsbReturn Connect(const std::string &path, uint32_t timeoutMs);
    const emuwire::Descriptor &Descriptor() const { return descriptor_; }

    // Sends the request and waits for its answer (timeoutMs 0: no limit).
    UsbReturn Call(emuwire::Request request, emuwire::Answer *answer);

private:
    std::mutex lock_;
    int fd_ = -1;
    bool broken_ = false;
    uint32_t nextTag_ = 1;
    emuwire::Descriptor descriptor_;
};

class CEmulatedDevice final : public IUsbDevice {
public:
    explicit CEmulatedDevice(std::shared_ptr<CEmuConnection> connection);

    UsbDeviceId Id() const override;
    UsbReturn Open(bool seize) override;
    UsbReturn Close() override;
    UsbReturn ReEnumerate() override;
    UsbReturn DeviceRequest(UsbControlRequest *request) override;
    UsbReturn GetNumInterfaces(uint8_t *count) override;
    UsbReturn GetInterface(uint8_t index, std::unique_ptr<IUsbInterface> *out) override;

private:
    std::shared_ptr<CEmuConnection> connection_;
};

class CEmulatedInterface final : public IUsbInterface {
public:
    CEmulatedInterface(std::shared_ptr<CEmuConnection> connection, uint8_t index);
    ~CEmulatedInterface() override;

    UsbReturn Open() override;
    UsbReturn Close() override;
    UsbReturn GetNumEndpoints(uint8_t *count) override;
    UsbReturn GetPipeProperties(uint8_t pipeRef, UsbPipeProperties *properties) override;
    UsbReturn ReadPipe(uint8_t pipeRef, uint8_t *buffer, uint32_t *size, uint32_t timeoutMs) override;
    UsbReturn WritePipe(uint8_t pipeRef, const uint8_t *buffer, uint32_t size, uint32_t timeoutMs) override;
    UsbReturn ClearPipeStallBothEnds(uint8_t pipeRef) override;

private:
    // The endpoint of a pipe reference (1-based), or false.
    bool Endpoint(uint8_t pipeRef, emuwire::Endpoint *endpoint) const;

    std::shared_ptr<CEmuConnection> connection_;
    uint8_t index_;
    bool open_ = false;
};
