#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The emulated bus's wire protocol, device side. Every message is a frame:
// a little-endian u32 body length, then the body.
//   request: u32 tag, u8 op, u8 arg, u8 bmRequestType, u8 bRequest,
//            u16 wValue, u16 wIndex, u32 length wanted, u32 timeout ms, data
//   answer:  u32 tag, u32 status, data
namespace bus {

inline constexpr uint32_t kMaxBody = 0x11000;
inline constexpr uint32_t kMaxData = 0x10000;
inline constexpr uint32_t kRequestHeader = 20;

// Status codes the host side knows (its USB layer's return codes).
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kError = 0xE00002BC;
inline constexpr uint32_t kBadArgument = 0xE00002C2;
inline constexpr uint32_t kExclusiveAccess = 0xE00002C5;
inline constexpr uint32_t kNotOpen = 0xE00002CD;
inline constexpr uint32_t kUnsupported = 0xE00002C7;
inline constexpr uint32_t kAborted = 0xE00002EB;
inline constexpr uint32_t kPipeStalled = 0xE000404F;
inline constexpr uint32_t kTransactionTimeout = 0xE0004051;

enum Op : uint8_t {
    kOpDescribe = 1,
    kOpOpenDevice = 2,
    kOpCloseDevice = 3,
    kOpReEnumerate = 4,
    kOpControl = 5,
    kOpOpenInterface = 6,
    kOpCloseInterface = 7,
    kOpWritePipe = 8,
    kOpReadPipe = 9,
    kOpClearStall = 10,
};

enum TransferType : uint8_t { kControl = 0, kBulk = 2, kInterrupt = 3 };

struct Endpoint {
    uint8_t address;  // bit 7 set for IN
    TransferType type;
    uint16_t maxPacket;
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
    std::vector<uint8_t> data;
};

bool DecodeRequest(const std::vector<uint8_t> &body, Request *request);
std::vector<uint8_t> EncodeAnswer(uint32_t tag, uint32_t status, const std::vector<uint8_t> &data);
std::vector<uint8_t> EncodeDescriptor(const Descriptor &descriptor);

// Splits complete frames off the front of a receive buffer. Returns false
// for a frame too long to be one of ours.
// Replies of the control socket may be longer (file contents, APDU logs).
inline constexpr uint32_t kMaxReplyBody = 16u << 20;
bool TakeFrame(std::vector<uint8_t> *buffer, std::vector<uint8_t> *body, bool *complete,
               uint32_t maxBody = kMaxBody);
std::vector<uint8_t> Frame(const std::vector<uint8_t> &body);

std::string LocationName(uint32_t location);
bool ParseLocation(const std::string &text, uint32_t *location);

} // namespace bus
