#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "card/Card.h"
#include "card/SecureBytes.h"

namespace emucard {

// Behaviours that exercise the host's receive loop; all off by default
// (each busy transfer costs the host 50 ms).
struct K7DeviceOptions {
    unsigned busyTransfers = 0;  // 2-byte 00 00 transfers before the answer
    bool echoOnce = false;       // a copy of the last command frame first
    unsigned emptyFrames = 0;    // frames with total 0 and chunk 0; the host accepts 20
};

// Faults injected into the framing, for the host's error paths.
struct K7DeviceFaults {
    bool outOfOrderOffset = false;  // the first answer frame claims offset 10
    bool oversizeChunk = false;     // answer frames announce a chunk of 59
    bool totalTooSmall = false;     // total one below the answer's length
    bool endlessBusy = false;       // only busy transfers, forever
    bool endless61xx = false;       // every command is answered 61 10
    unsigned failTransfers = 0;     // the next n transfers fail (stall)
};

// The first token model's control pipe, seen from the device: 64-byte
// frames of total, offset, chunk (big-endian 16-bit each) and up to 58
// data bytes. Host to token 0x21/0x09, token to host 0xA1/0x01. Pure: the
// program moves the bytes over its bus, one call at a time per device.
class K7Device {
public:
    static constexpr size_t kFrameSize = 64;
    static constexpr size_t kHeaderSize = 6;
    static constexpr size_t kMaxChunk = kFrameSize - kHeaderSize;
    static constexpr size_t kMaxMessage = 0x1040;
    static constexpr uint8_t kRequestTypeOut = 0x21;
    static constexpr uint8_t kRequestOut = 0x09;
    static constexpr uint8_t kRequestTypeIn = 0xA1;
    static constexpr uint8_t kRequestIn = 0x01;

    explicit K7Device(Card& card) : m_card(card) {}

    // One control request on endpoint 0 as the bus delivers it. Host to
    // token (0x21/0x09, 64 bytes): an empty answer; token to host
    // (0xA1/0x01): the bytes read. nullopt is a stall: a failed transfer,
    // or a request this device does not know.
    std::optional<Bytes> Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 std::span<const uint8_t> dataOut, uint16_t length);

    // One host-to-token frame; false is a failed transfer (stall).
    bool ControlOut(const uint8_t frame[kFrameSize]);
    // One token-to-host transfer of at most maxLen bytes; nullopt is a
    // failed transfer.
    std::optional<Bytes> ControlIn(size_t maxLen);
    // Plugged in again: framing and the card's session state start afresh.
    void PowerUp();

    K7DeviceOptions& Options() { return m_options; }
    K7DeviceFaults& Faults() { return m_faults; }
    Card& GetCard() { return m_card; }

private:
    void Answer(Bytes reply);
    Bytes NextFrame();
    void ResetReceive();

    Card& m_card;
    K7DeviceOptions m_options;
    K7DeviceFaults m_faults;
    SecureBytes m_command;
    size_t m_expectedTotal = 0;
    std::array<uint8_t, kFrameSize> m_lastFrame{};
    SecureBytes m_reply;
    size_t m_replySent = 0;
    bool m_replyReady = false;
    unsigned m_busyLeft = 0;
    bool m_echoLeft = false;
    unsigned m_emptyLeft = 0;
};

}  // namespace emucard
