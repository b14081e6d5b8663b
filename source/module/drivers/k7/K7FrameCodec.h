#pragma once

#include <cstddef>
#include <cstdint>

// The first token model's control-pipe frames: 64 bytes of total, offset
// and chunk (big-endian 16-bit each) and up to 58 data bytes, zero filled.
namespace k7frame {

inline constexpr size_t kFrameSize = 64;
inline constexpr size_t kHeaderSize = 6;
inline constexpr size_t kMaxChunk = kFrameSize - kHeaderSize;

// Host to token: class request 0x21/0x09; token to host: 0xA1/0x01.
inline constexpr uint8_t kRequestTypeOut = 0x21;
inline constexpr uint8_t kRequestOut = 0x09;
inline constexpr uint8_t kRequestTypeIn = 0xA1;
inline constexpr uint8_t kRequestIn = 0x01;

// A transfer of this many bytes with total 0 means "busy, ask again".
inline constexpr uint32_t kBusyTransferLength = 2;
// The 21st ignored frame (echo or empty) fails the exchange.
inline constexpr unsigned kMaxIgnoredFrames = 20;

// Writes the frame that carries message bytes from offset on (at most 58)
// and returns how many it carries. The message is at most 0xFFFF bytes.
size_t BuildFrame(const uint8_t *message, size_t length, size_t offset, uint8_t frame[kFrameSize]);

// Reassembles one answer from the token's frames, by the host's rules:
// busy transfers are waited out by the caller; an echo of the last frame
// sent is skipped until the first answer frame; empty frames (total or
// chunk 0) are skipped; pieces must arrive in order without gaps, fit the
// caller's buffer and the announced total, and carry at most 58 bytes.
class AnswerAssembler {
public:
    enum class Step {
        Busy,     // wait 50 ms and read again
        Ignored,  // an echo or an empty frame
        Piece,    // a piece was taken; read on
        Complete, // Length() bytes are in the buffer
        Broken,   // framing rule broken, or too many ignored frames
    };

    AnswerAssembler(const uint8_t lastSent[kFrameSize], uint8_t *answer, uint64_t capacity)
        : lastSent_(lastSent), answer_(answer), capacity_(capacity)
    {
    }

    // frame: a zeroed 64-byte buffer of which transferred bytes were read.
    Step Accept(const uint8_t frame[kFrameSize], uint32_t transferred);
    uint64_t Length() const { return received_; }

private:
    const uint8_t *lastSent_;
    uint8_t *answer_;
    uint64_t capacity_;
    uint64_t received_ = 0;
    unsigned ignored_ = 0;
    bool beforeFirstAnswer_ = true;
};

} // namespace k7frame
