#pragma once

#include <cstdint>
#include <vector>

#include "core/SecureBuffer.h"
#include "platform/usb/UsbTypes.h"

// The emulated bus's wire protocol. Each virtual device is a Unix-domain
// stream socket in <runtime dir>/usb/ named by its location id as eight
// lower-case hex digits. Every message is a frame: a little-endian u32 body
// length, then the body.
//
// Request body:  u32 tag, u8 op, u8 arg, u8 bmRequestType, u8 bRequest,
//                u16 wValue, u16 wIndex, u32 length wanted, u32 timeout ms,
//                then the data sent.
// Answer body:   u32 tag, u32 status (a UsbReturn), then the data received.
// The tag of an answer repeats its request's, so an answer that comes after
// its request timed out is recognised and dropped.
namespace emuwire {

// Frames carry PIN digests and store data: every buffer of the wire is
// wiped when freed.
using WireBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

inline constexpr uint32_t kMaxBody = 0x11000;  // 64 KiB of data and headers
inline constexpr uint32_t kRequestHeader = 20;
inline constexpr uint32_t kAnswerHeader = 8;
inline constexpr uint32_t kMaxData = 0x10000;

enum Op : uint8_t {
    kOpDescribe = 1,        // answer: descriptor (below)
    kOpOpenDevice = 2,      // arg: 1 to seize
    kOpCloseDevice = 3,
    kOpReEnumerate = 4,
    kOpControl = 5,         // setup fields; data out, or length wanted in
    kOpOpenInterface = 6,   // arg: interface index
    kOpCloseInterface = 7,  // arg: interface index
    kOpWritePipe = 8,       // arg: endpoint address
    kOpReadPipe = 9,        // arg: endpoint address; length wanted
    kOpClearStall = 10,     // arg: endpoint address
};

// Descriptor: u16 vendor id, u16 product id, u32 location id, u8 number of
// interfaces; per interface u8 number of endpoints; per endpoint u8 address
// (bit 7 set for IN), u8 transfer type, u16 max packet size.
struct Endpoint {
    uint8_t address = 0;
    UsbTransferType type = UsbTransferType::Bulk;
    uint16_t maxPacket = 64;
};

struct Descriptor {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t locationId = 0;
    std::vector<std::vector<Endpoint>> interfaces;
};

struct Request {
    uint32_t tag = 0;
    uint8_t op = 0;
    uint8_t arg = 0;
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint32_t length = 0;
    uint32_t timeoutMs = 0;
    WireBytes data;
};

struct Answer {
    uint32_t tag = 0;
    UsbReturn status = kUsbSuccess;
    WireBytes data;
};

WireBytes EncodeRequest(const Request &request);
bool DecodeAnswer(const WireBytes &body, Answer *answer);
WireBytes EncodeDescriptor(const Descriptor &descriptor);
bool DecodeDescriptor(const WireBytes &data, Descriptor *descriptor);

// Writes one whole frame; false on any failure.
bool WriteFrame(int fd, const WireBytes &body);
// Reads one frame, waiting at most timeoutMs (0: without limit). Returns
// kUsbSuccess, kUsbTransactionTimeout, kUsbNoDevice when the peer closed,
// or kUsbError for a frame out of bounds.
UsbReturn ReadFrame(int fd, WireBytes *body, uint32_t timeoutMs);

// True for a socket name that is a location id: eight lower-case hex digits.
bool ParseLocationName(const char *name, uint32_t *locationId);
void FormatLocationName(uint32_t locationId, char out[9]);

} // namespace emuwire
