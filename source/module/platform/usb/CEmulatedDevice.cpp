/*
 * Carries USB device and interface calls as request frames over a Unix-domain socket and turns the
 * answers back into USB results. CEmuConnection::Connect has to succeed first: it reads the
 * descriptor from which identity, interface and endpoint queries are then answered without any
 * traffic. Everything else goes through Call, whose mutex makes a long pipe read hold up the other
 * users of the same connection. The device and its interfaces share the connection, so the socket
 * stays open until the last of them is gone.
 */
#include "platform/usb/CEmulatedDevice.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using emuwire::Answer;
using emuwire::Request;

CEmuConnection::~CEmuConnection()
{
    if (fd_ != -1)
        close(fd_);
}

UsbReturn CEmuConnection::Connect(const std::string &path, uint32_t timeoutMs)
{
    std::lock_guard<std::mutex> hold(lock_);
    // An established connection is kept as it is, whatever path is passed.
    if (fd_ != -1)
        return kUsbSuccess;
    sockaddr_un address{};
    // The path needs room for its terminator, which the memcpy below copies too. With a 108-byte
    // sun_path the longest path accepted is 107 characters.
    if (path.size() >= sizeof address.sun_path)
        return kUsbBadArgument;
    // A device is only what the directory's owner put there.
    struct stat st {};
    // lstat looks at the entry itself, so a link to a socket is refused by the S_ISSOCK test.
    if (lstat(path.c_str(), &st) != 0)
        return kUsbNoDevice;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
        return kUsbNoDevice;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return kUsbError;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return kUsbNoDevice;
    }
    // The file check above says nothing about who is listening, and the entry could change before
    // connect. These credentials belong to the process at the other end of this very connection.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != getuid()) {
        close(fd);
        return kUsbNoDevice;
    }
    // From here the descriptor belongs to the object. Any failure in the exchange below closes it
    // and resets fd_ to -1, so that Connect can be tried again.
    fd_ = fd;
    Request describe;
    describe.tag = nextTag_++;
    describe.op = emuwire::kOpDescribe;
    describe.timeoutMs = timeoutMs;
    emuwire::WireBytes body;
    Answer answer;
    UsbReturn rc = kUsbNoDevice;
    if (emuwire::WriteFrame(fd_, emuwire::EncodeRequest(describe)))
        rc = emuwire::ReadFrame(fd_, &body, timeoutMs);
    // Nothing else has been sent on this new socket, so an answer with another tag is a protocol
    // error here, not a late answer to skip as in Call.
    if (rc == kUsbSuccess && (!emuwire::DecodeAnswer(body, &answer) || answer.tag != describe.tag))
        rc = kUsbError;
    if (rc == kUsbSuccess)
        rc = answer.status;
    if (rc == kUsbSuccess && !emuwire::DecodeDescriptor(answer.data, &descriptor_))
        rc = kUsbError;
    if (rc != kUsbSuccess) {
        close(fd_);
        fd_ = -1;
    }
    return rc;
}

UsbReturn CEmuConnection::Call(Request request, Answer *answer)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ == -1 || broken_)
        return kUsbNoDevice;
    // Oversized requests are refused before anything is written, which leaves the connection
    // usable for the next call.
    if (request.data.size() > emuwire::kMaxData || request.length > emuwire::kMaxData)
        return kUsbBadArgument;
    request.tag = nextTag_++;
    if (!emuwire::WriteFrame(fd_, emuwire::EncodeRequest(request))) {
        // After a failed write the peer may hold part of a frame, so later frames could not be
        // told apart. broken_ is never cleared; a new connection is needed.
        broken_ = true;
        return kUsbNoDevice;
    }
    for (;;) {
        emuwire::WireBytes body;
        UsbReturn rc = emuwire::ReadFrame(fd_, &body, request.timeoutMs);
        // A timeout does not break the connection. If request 5 times out, request 6 may first
        // read the answer tagged 5, drop it and read on until tag 6 arrives.
        if (rc == kUsbTransactionTimeout)
            return rc;
        if (rc != kUsbSuccess || !emuwire::DecodeAnswer(body, answer)) {
            broken_ = true;
            return rc == kUsbSuccess ? kUsbError : rc;
        }
        // An answer to a request that timed out earlier: skip it.
        if (answer->tag == request.tag)
            return answer->status;
    }
}

// The connection must already be connected, because Id and the interface queries read its
// descriptor directly.
CEmulatedDevice::CEmulatedDevice(std::shared_ptr<CEmuConnection> connection) : connection_(std::move(connection)) {}

UsbDeviceId CEmulatedDevice::Id() const
{
    const emuwire::Descriptor &d = connection_->Descriptor();
    return {d.locationId, d.vendorId, d.productId};
}

UsbReturn CEmulatedDevice::Open(bool seize)
{
    Request request;
    request.op = emuwire::kOpOpenDevice;
    request.arg = seize ? 1 : 0;
    Answer answer;
    return connection_->Call(request, &answer);
}

UsbReturn CEmulatedDevice::Close()
{
    Request request;
    request.op = emuwire::kOpCloseDevice;
    Answer answer;
    return connection_->Call(request, &answer);
}

UsbReturn CEmulatedDevice::ReEnumerate()
{
    Request request;
    request.op = emuwire::kOpReEnumerate;
    Answer answer;
    return connection_->Call(request, &answer);
}

UsbReturn CEmulatedDevice::DeviceRequest(UsbControlRequest *control)
{
    // A null data pointer is accepted only for a request without a data stage.
    if (!control || (control->wLength && !control->data))
        return kUsbBadArgument;
    control->transferred = 0;
    // Bit 7 of bmRequestType gives the direction: 0x80 reads from the device, 0x00 writes to it. A
    // read sends only the wanted length, a write sends the bytes themselves.
    bool in = (control->bmRequestType & 0x80) != 0;
    Request request;
    request.op = emuwire::kOpControl;
    request.bmRequestType = control->bmRequestType;
    request.bRequest = control->bRequest;
    request.wValue = control->wValue;
    request.wIndex = control->wIndex;
    request.timeoutMs = control->timeoutMs;
    if (in)
        request.length = control->wLength;
    else
        request.data.assign(control->data, control->data + control->wLength);
    Answer answer;
    UsbReturn rc = connection_->Call(request, &answer);
    if (rc != kUsbSuccess)
        return rc;
    if (in) {
        // Too long an answer is refused whole: nothing is copied and transferred stays 0. A
        // shorter one is normal, so 18 bytes for a wLength of 64 give transferred 18.
        if (answer.data.size() > control->wLength)
            return kUsbOverrun;
        if (!answer.data.empty())
            std::memcpy(control->data, answer.data.data(), answer.data.size());
        control->transferred = static_cast<uint32_t>(answer.data.size());
    } else {
        control->transferred = control->wLength;
    }
    return kUsbSuccess;
}

UsbReturn CEmulatedDevice::GetNumInterfaces(uint8_t *count)
{
    if (!count)
        return kUsbBadArgument;
    *count = static_cast<uint8_t>(connection_->Descriptor().interfaces.size());
    return kUsbSuccess;
}

UsbReturn CEmulatedDevice::GetInterface(uint8_t index, std::unique_ptr<IUsbInterface> *out)
{
    if (!out)
        return kUsbBadArgument;
    // Interface indexes count from 0, unlike pipe references. This check also protects
    // CEmulatedInterface, which uses its index on the descriptor without testing it.
    if (index >= connection_->Descriptor().interfaces.size())
        return kUsbNoDevice;
    *out = std::make_unique<CEmulatedInterface>(connection_, index);
    return kUsbSuccess;
}

CEmulatedInterface::CEmulatedInterface(std::shared_ptr<CEmuConnection> connection, uint8_t index)
    : connection_(std::move(connection)), index_(index)
{
}

CEmulatedInterface::~CEmulatedInterface()
{
    // A destructor cannot return the result, so a failed close goes unnoticed here.
    if (open_)
        Close();
}

UsbReturn CEmulatedInterface::Open()
{
    Request request;
    request.op = emuwire::kOpOpenInterface;
    request.arg = index_;
    Answer answer;
    UsbReturn rc = connection_->Call(request, &answer);
    if (rc == kUsbSuccess)
        open_ = true;
    return rc;
}

UsbReturn CEmulatedInterface::Close()
{
    if (!open_)
        return kUsbNotOpen;
    // Cleared before the call, so the interface counts as closed even if the request fails, and
    // the destructor does not send a second one.
    open_ = false;
    Request request;
    request.op = emuwire::kOpCloseInterface;
    request.arg = index_;
    Answer answer;
    return connection_->Call(request, &answer);
}

UsbReturn CEmulatedInterface::GetNumEndpoints(uint8_t *count)
{
    if (!count)
        return kUsbBadArgument;
    *count = static_cast<uint8_t>(connection_->Descriptor().interfaces[index_].size());
    return kUsbSuccess;
}

bool CEmulatedInterface::Endpoint(uint8_t pipeRef, emuwire::Endpoint *endpoint) const
{
    const auto &endpoints = connection_->Descriptor().interfaces[index_];
    // Pipe 0 is the control pipe and is not in the list. With two endpoints, references 1 and 2
    // are valid and map to elements 0 and 1.
    if (pipeRef == 0 || pipeRef > endpoints.size())
        return false;
    *endpoint = endpoints[pipeRef - 1];
    return true;
}

UsbReturn CEmulatedInterface::GetPipeProperties(uint8_t pipeRef, UsbPipeProperties *properties)
{
    if (!properties)
        return kUsbBadArgument;
    // The descriptor does not list the control pipe, so its properties are fixed values.
    if (pipeRef == 0) {
        *properties = {UsbDirection::Any, UsbTransferType::Control, 0, 64};
        return kUsbSuccess;
    }
    emuwire::Endpoint ep;
    if (!Endpoint(pipeRef, &ep))
        return kUsbBadArgument;
    // Bit 7 of the endpoint address is the direction: 0x81 is an IN endpoint, 0x01 an OUT
    // endpoint.
    properties->direction = (ep.address & 0x80) ? UsbDirection::In : UsbDirection::Out;
    properties->transferType = ep.type;
    properties->endpointAddress = ep.address;
    properties->maxPacketSize = ep.maxPacket;
    return kUsbSuccess;
}

UsbReturn CEmulatedInterface::ReadPipe(uint8_t pipeRef, uint8_t *buffer, uint32_t *size, uint32_t timeoutMs)
{
    emuwire::Endpoint ep;
    if (!buffer || !size || !Endpoint(pipeRef, &ep) || !(ep.address & 0x80))
        return kUsbBadArgument;
    if (!open_)
        return kUsbNotOpen;
    // size is the buffer's capacity on entry and the byte count on return. It is zeroed before the
    // request, so a failed transfer reports no data.
    uint32_t capacity = *size;
    *size = 0;
    Request request;
    request.op = emuwire::kOpReadPipe;
    request.arg = ep.address;
    request.length = capacity;
    request.timeoutMs = timeoutMs;
    Answer answer;
    UsbReturn rc = connection_->Call(request, &answer);
    if (rc != kUsbSuccess)
        return rc;
    if (answer.data.size() > capacity)
        return kUsbOverrun;
    if (!answer.data.empty())
        std::memcpy(buffer, answer.data.data(), answer.data.size());
    *size = static_cast<uint32_t>(answer.data.size());
    return kUsbSuccess;
}

UsbReturn CEmulatedInterface::WritePipe(uint8_t pipeRef, const uint8_t *buffer, uint32_t size, uint32_t timeoutMs)
{
    emuwire::Endpoint ep;
    // A null buffer is allowed for a zero-length write. Pipe 0 and IN endpoints are refused.
    if ((size && !buffer) || !Endpoint(pipeRef, &ep) || (ep.address & 0x80))
        return kUsbBadArgument;
    if (!open_)
        return kUsbNotOpen;
    Request request;
    request.op = emuwire::kOpWritePipe;
    request.arg = ep.address;
    request.timeoutMs = timeoutMs;
    request.data.assign(buffer, buffer + size);
    Answer answer;
    return connection_->Call(request, &answer);
}

UsbReturn CEmulatedInterface::ClearPipeStallBothEnds(uint8_t pipeRef)
{
    emuwire::Endpoint ep;
    // Pipe 0 fails this lookup, so only the listed endpoints can be cleared.
    if (!Endpoint(pipeRef, &ep))
        return kUsbBadArgument;
    Request request;
    request.op = emuwire::kOpClearStall;
    request.arg = ep.address;
    Answer answer;
    return connection_->Call(request, &answer);
}
