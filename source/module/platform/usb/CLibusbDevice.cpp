/*
 * Puts libusb's blocking calls behind the USB device and interface classes. A device reads the
 * active configuration and builds interface objects from it; each interface keeps its own table of
 * endpoints, which callers address by pipe number. Device and interfaces share one CLibusbHandle,
 * so the libusb handle stays open at least until the last of them is gone. An interface has to be
 * opened, which claims it on that handle, before ReadPipe or WritePipe will move data, while
 * control requests go through the device and check no claim.
 */
#include "platform/usb/CLibusbDevice.h"

#include <climits>

#include "platform/usb/CLibusbBackend.h"

CLibusbDevice::CLibusbDevice(std::shared_ptr<CLibusbHandle> handle, UsbDeviceId id)
    : handle_(std::move(handle)), id_(id)
{
}

UsbReturn CLibusbDevice::Open(bool)
{
    // The handle is open already. Interfaces are taken from their kernel
    // driver when claimed (CLibusbHandle), seizing or not.
    return kUsbSuccess;
}

// Leaves the shared handle open, so interfaces handed out earlier keep working; it closes when its
// last owner lets go.
UsbReturn CLibusbDevice::Close() { return kUsbSuccess; }

UsbReturn CLibusbDevice::ReEnumerate() { return CLibusbBackend::MapError(libusb_reset_device(handle_->Get())); }

UsbReturn CLibusbDevice::DeviceRequest(UsbControlRequest *request)
{
    // A request with wLength 0 has no data stage and may carry a null data pointer.
    if (!request || (request->wLength && !request->data))
        return kUsbBadArgument;
    request->transferred = 0;
    int rc = libusb_control_transfer(handle_->Get(), request->bmRequestType, request->bRequest, request->wValue,
                                     request->wIndex, request->data, request->wLength, request->timeoutMs);
    // One int carries either a negative error or the byte count: a request for 64 bytes answered
    // with 18 gives rc 18. After an error, transferred keeps the 0 set above.
    if (rc < 0)
        return CLibusbBackend::MapError(rc);
    request->transferred = static_cast<uint32_t>(rc);
    return kUsbSuccess;
}

UsbReturn CLibusbDevice::GetNumInterfaces(uint8_t *count)
{
    if (!count)
        return kUsbBadArgument;
    libusb_config_descriptor *config = nullptr;
    int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_->Get()), &config);
    if (rc != 0)
        return CLibusbBackend::MapError(rc);
    *count = config->bNumInterfaces;
    libusb_free_config_descriptor(config);
    return kUsbSuccess;
}

UsbReturn CLibusbDevice::GetInterface(uint8_t index, std::unique_ptr<IUsbInterface> *out)
{
    if (!out)
        return kUsbBadArgument;
    libusb_config_descriptor *config = nullptr;
    int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_->Get()), &config);
    if (rc != 0)
        return CLibusbBackend::MapError(rc);
    // Stays the answer when index is past the end (index 2 of two interfaces) or the entry has no
    // alternate setting; *out is then left untouched.
    UsbReturn result = kUsbNoDevice;
    if (index < config->bNumInterfaces && config->interface[index].num_altsetting > 0) {
        // The index is only a position in the configuration. What gets claimed later is
        // bInterfaceNumber, which may differ from it.
        const libusb_interface_descriptor &alt = config->interface[index].altsetting[0];
        std::vector<UsbPipeProperties> pipes;
        for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &ep = alt.endpoint[e];
            UsbPipeProperties p;
            p.endpointAddress = ep.bEndpointAddress;
            // The top bit of the address gives the direction: 0x81 is In, 0x02 is Out.
            p.direction = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? UsbDirection::In : UsbDirection::Out;
            p.transferType = static_cast<UsbTransferType>(ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
            p.maxPacketSize = ep.wMaxPacketSize;
            pipes.push_back(p);
        }
        *out = std::make_unique<CLibusbInterface>(handle_, alt.bInterfaceNumber, std::move(pipes));
        result = kUsbSuccess;
    }
    // alt and ep refer into config, so the endpoint values had to be copied out before this.
    libusb_free_config_descriptor(config);
    return result;
}

CLibusbInterface::CLibusbInterface(std::shared_ptr<CLibusbHandle> handle, uint8_t number,
                                   std::vector<UsbPipeProperties> pipes)
    : handle_(std::move(handle)), number_(number), pipes_(std::move(pipes))
{
}

CLibusbInterface::~CLibusbInterface()
{
    // Gives a claim still held back while handle_ is alive; the member is destroyed only after
    // this body.
    if (claimed_)
        Close();
}

UsbReturn CLibusbInterface::Open()
{
    if (claimed_)
        return kUsbSuccess;
    UsbReturn rc = handle_->Claim(number_);
    claimed_ = rc == kUsbSuccess;
    return rc;
}

UsbReturn CLibusbInterface::Close()
{
    if (!claimed_)
        return kUsbNotOpen;
    // Cleared before the release, so a release that fails is not tried again by the destructor.
    claimed_ = false;
    return handle_->Release(number_);
}

UsbReturn CLibusbInterface::GetNumEndpoints(uint8_t *count)
{
    if (!count)
        return kUsbBadArgument;
    *count = static_cast<uint8_t>(pipes_.size());
    return kUsbSuccess;
}

const UsbPipeProperties *CLibusbInterface::Pipe(uint8_t pipeRef) const
{
    // Pipe numbers start at 1 in descriptor order: with two endpoints, 2 gives pipes_[1], while 0
    // and 3 give null.
    if (pipeRef == 0 || pipeRef > pipes_.size())
        return nullptr;
    return &pipes_[pipeRef - 1];
}

UsbReturn CLibusbInterface::GetPipeProperties(uint8_t pipeRef, UsbPipeProperties *properties)
{
    if (!properties)
        return kUsbBadArgument;
    // Pipe 0 is the default control endpoint, which no interface descriptor lists, so its
    // properties are fixed here.
    if (pipeRef == 0) {
        *properties = {UsbDirection::Any, UsbTransferType::Control, 0, 64};
        return kUsbSuccess;
    }
    const UsbPipeProperties *pipe = Pipe(pipeRef);
    if (!pipe)
        return kUsbBadArgument;
    *properties = *pipe;
    return kUsbSuccess;
}

UsbReturn CLibusbInterface::Transfer(const UsbPipeProperties &pipe, uint8_t *buffer, uint32_t size, uint32_t *done,
                                     uint32_t timeoutMs)
{
    // libusb takes the length as an int; a larger size would turn negative in the cast.
    if (size > INT_MAX)
        return kUsbBadArgument;
    int moved = 0;
    int rc;
    if (pipe.transferType == UsbTransferType::Bulk)
        rc = libusb_bulk_transfer(handle_->Get(), pipe.endpointAddress, buffer, static_cast<int>(size), &moved,
                                  timeoutMs);
    else if (pipe.transferType == UsbTransferType::Interrupt)
        rc = libusb_interrupt_transfer(handle_->Get(), pipe.endpointAddress, buffer, static_cast<int>(size),
                                       &moved, timeoutMs);
    else
        return kUsbUnsupported;
    *done = static_cast<uint32_t>(moved);
    // The count is stored before the error is mapped, so a transfer that times out partway still
    // tells how many bytes moved.
    return CLibusbBackend::MapError(rc);
}

UsbReturn CLibusbInterface::ReadPipe(uint8_t pipeRef, uint8_t *buffer, uint32_t *size, uint32_t timeoutMs)
{
    const UsbPipeProperties *pipe = Pipe(pipeRef);
    if (!pipe || !buffer || !size || pipe->direction != UsbDirection::In)
        return kUsbBadArgument;
    if (!claimed_)
        return kUsbNotOpen;
    // *size is the buffer's capacity on entry and the bytes read on return. It is zeroed first, so
    // a transfer type that Transfer refuses reports 0.
    uint32_t capacity = *size;
    *size = 0;
    return Transfer(*pipe, buffer, capacity, size, timeoutMs);
}

UsbReturn CLibusbInterface::WritePipe(uint8_t pipeRef, const uint8_t *buffer, uint32_t size, uint32_t timeoutMs)
{
    const UsbPipeProperties *pipe = Pipe(pipeRef);
    if (!pipe || (size && !buffer) || pipe->direction != UsbDirection::Out)
        return kUsbBadArgument;
    if (!claimed_)
        return kUsbNotOpen;
    uint32_t done = 0;
    // libusb takes a mutable buffer for both directions; it does not write
    // to an OUT buffer.
    UsbReturn rc = Transfer(*pipe, const_cast<uint8_t *>(buffer), size, &done, timeoutMs);
    // A short write counts as a failure, since the caller gets no byte count: 40 of 64 bytes sent
    // returns kUsbError.
    if (rc == kUsbSuccess && done != size)
        return kUsbError;
    return rc;
}

UsbReturn CLibusbInterface::ClearPipeStallBothEnds(uint8_t pipeRef)
{
    const UsbPipeProperties *pipe = Pipe(pipeRef);
    if (!pipe)
        return kUsbBadArgument;
    return CLibusbBackend::MapError(libusb_clear_halt(handle_->Get(), pipe->endpointAddress));
}
