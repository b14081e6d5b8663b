/*
 * Packs requests, answers and device descriptors into little-endian bytes, unpacks them again, and
 * moves them over a stream socket as length-prefixed frames. A client's exchange runs
 * EncodeRequest, WriteFrame, ReadFrame, DecodeAnswer. The functions keep no state between calls;
 * what successive calls share is the position in the socket's stream, so a frame must be read
 * whole before the next one can be found.
 */
#include "platform/usb/EmuWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace emuwire {
namespace {

// Shifting rather than copying memory fixes the byte order on any host: 0x1234 goes out as 34 12.
void Put16(WireBytes *out, uint16_t v)
{
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(WireBytes *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Waits until fd is readable; false on time-out. deadline of max() waits
// without limit.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, bool limited)
{
    for (;;) {
        // poll takes a negative time-out as a wait without limit.
        int timeout = -1;
        if (limited) {
            // Worked out afresh on every pass, so a wait interrupted by signals does not start its
            // full time again. The cast drops fractions, so less than one millisecond left counts
            // as expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timeout = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, timeout);
        // A hang-up or socket error also makes rc positive; the recv that follows tells these
        // apart from data.
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return true;  // let the read report the error
    }
}

UsbReturn ReadExact(int fd, uint8_t *buffer, size_t size, std::chrono::steady_clock::time_point deadline,
                    bool limited)
{
    // A stream may deliver fewer bytes than asked for, so done gathers the pieces. The deadline is
    // a fixed point in time and covers all of them together.
    size_t done = 0;
    while (done < size) {
        if (!WaitReadable(fd, deadline, limited))
            return kUsbTransactionTimeout;
        ssize_t n = recv(fd, buffer + done, size - done, 0);
        // At least one byte is asked for here, so 0 can only mean that the peer has closed the
        // stream.
        if (n == 0)
            return kUsbNoDevice;
        if (n < 0) {
            // Neither error loses data; going back to WaitReadable keeps the deadline in force.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return kUsbNoDevice;
        }
        done += static_cast<size_t>(n);
    }
    return kUsbSuccess;
}

} // namespace

WireBytes EncodeRequest(const Request &request)
{
    WireBytes body;
    body.reserve(kRequestHeader + request.data.size());
    // The order of these calls is the wire layout. The fixed fields take 4 + 4 x 1 + 2 x 2 + 4 + 4
    // = 20 bytes, which is kRequestHeader.
    Put32(&body, request.tag);
    body.push_back(request.op);
    body.push_back(request.arg);
    body.push_back(request.bmRequestType);
    body.push_back(request.bRequest);
    Put16(&body, request.wValue);
    Put16(&body, request.wIndex);
    Put32(&body, request.length);
    Put32(&body, request.timeoutMs);
    body.insert(body.end(), request.data.begin(), request.data.end());
    return body;
}

bool DecodeAnswer(const WireBytes &body, Answer *answer)
{
    // The minimum is tested first because the unsigned subtraction would wrap for a shorter body.
    // A body of exactly 8 bytes is valid and gives empty data.
    if (body.size() < kAnswerHeader || body.size() - kAnswerHeader > kMaxData)
        return false;
    answer->tag = Get32(body.data());
    answer->status = Get32(body.data() + 4);
    answer->data.assign(body.begin() + kAnswerHeader, body.end());
    return true;
}

// The counts come before what they count, so the reader knows how much to expect. One interface
// with two endpoints takes 9 + 1 + 2 x 4 = 18 bytes.
WireBytes EncodeDescriptor(const Descriptor &descriptor)
{
    WireBytes out;
    Put16(&out, descriptor.vendorId);
    Put16(&out, descriptor.productId);
    Put32(&out, descriptor.locationId);
    out.push_back(static_cast<uint8_t>(descriptor.interfaces.size()));
    for (const auto &interface : descriptor.interfaces) {
        out.push_back(static_cast<uint8_t>(interface.size()));
        for (const Endpoint &ep : interface) {
            out.push_back(ep.address);
            out.push_back(static_cast<uint8_t>(ep.type));
            Put16(&out, ep.maxPacket);
        }
    }
    return out;
}

bool DecodeDescriptor(const WireBytes &data, Descriptor *descriptor)
{
    size_t pos = 0;
    // pos never passes data.size(), because it moves only over bytes already checked; otherwise
    // this subtraction would wrap and accept everything.
    auto need = [&](size_t n) { return data.size() - pos >= n; };
    if (!need(9))
        return false;
    // Filled locally, so malformed input leaves the caller's descriptor untouched.
    Descriptor d;
    d.vendorId = Get16(&data[0]);
    d.productId = Get16(&data[2]);
    d.locationId = Get32(&data[4]);
    uint8_t interfaces = data[8];
    pos = 9;
    for (uint8_t i = 0; i < interfaces; ++i) {
        if (!need(1))
            return false;
        uint8_t endpoints = data[pos++];
        // Checks all the four-byte endpoint records at once, so the loop below can read without
        // further tests: 3 endpoints need 12 bytes.
        if (endpoints > 30 || !need(4u * endpoints))
            return false;
        std::vector<Endpoint> list;
        for (uint8_t e = 0; e < endpoints; ++e) {
            Endpoint ep;
            ep.address = data[pos];
            uint8_t type = data[pos + 1];
            // Tested before the cast, so the enum holds only its named values, 0 to 3.
            if (type > static_cast<uint8_t>(UsbTransferType::Interrupt))
                return false;
            ep.type = static_cast<UsbTransferType>(type);
            ep.maxPacket = Get16(&data[pos + 2]);
            pos += 4;
            list.push_back(ep);
        }
        d.interfaces.push_back(std::move(list));
    }
    // Bytes left over mean that the counts and the data disagree, so the whole descriptor is
    // refused.
    if (pos != data.size())
        return false;
    *descriptor = std::move(d);
    return true;
}

bool WriteFrame(int fd, const WireBytes &body)
{
    // The same bound as in ReadFrame, so no frame goes out that ReadFrame would refuse.
    if (body.size() > kMaxBody)
        return false;
    WireBytes frame;
    frame.reserve(4 + body.size());
    Put32(&frame, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    size_t done = 0;
    while (done < frame.size()) {
        // send may take only part of the frame. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE, which by default ends the process.
        ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // The socket's buffer is full: wait up to a second for room. The result of poll is
                // not needed, since send is tried again either way.
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

UsbReturn ReadFrame(int fd, WireBytes *body, uint32_t timeoutMs)
{
    bool limited = timeoutMs != 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t header[4];
    UsbReturn rc = ReadExact(fd, header, sizeof header, deadline, limited);
    if (rc != kUsbSuccess)
        return rc;
    uint32_t length = Get32(header);
    // Checked before the resize, so a bogus length cannot cause a huge allocation. The body stays
    // unread, so the stream is no longer at a frame boundary.
    if (length > kMaxBody)
        return kUsbError;
    body->resize(length);
    if (length == 0)
        return kUsbSuccess;
    // Once a frame has begun, its rest follows at once; the time-out only
    // bounds the wait for it to begin. A frame that stops half-way leaves
    // the stream out of step, which is an error, not a time-out.
    rc = ReadExact(fd, body->data(), length, std::chrono::steady_clock::now() + std::chrono::seconds(5), true);
    return rc == kUsbTransactionTimeout ? kUsbError : rc;
}

bool ParseLocationName(const char *name, uint32_t *locationId)
{
    uint32_t value = 0;
    // A terminator is not a digit, so a short name fails inside the loop and is never read past
    // its end; name[8] is then readable too.
    for (int i = 0; i < 8; ++i) {
        char c = name[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        // Each digit moves the earlier ones up four bits: '1' then 'a' gives 0x1a.
        value = (value << 4) | digit;
    }
    if (name[8] != '\0')
        return false;
    *locationId = value;
    return true;
}

void FormatLocationName(uint32_t locationId, char out[9])
{
    // Eight digits and the terminator fill the nine bytes exactly, in the form ParseLocationName
    // accepts: 0x1a2b becomes 00001a2b.
    std::snprintf(out, 9, "%08lx", static_cast<unsigned long>(locationId));
}

} // namespace emuwire
