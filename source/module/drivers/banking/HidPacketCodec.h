#pragma once

#include <cstddef>
#include <cstdint>

// The 64-byte packets of the banking token's HID transport, the same in
// both directions: total message length, offset of this chunk, chunk
// length (big-endian u16 each, chunk at most 58), the chunk, zero fill.
class HidPacketCodec {
public:
    static constexpr size_t kPacketSize = 64;
    static constexpr size_t kHeaderSize = 6;
    static constexpr size_t kMaxChunk = kPacketSize - kHeaderSize;
    // Messages, offsets and chunks stay within this buffer.
    static constexpr size_t kMessageBuffer = 0x1046;

    // The packet carrying message bytes from offset on; returns the chunk
    // length (0 when offset is at or past the end).
    static size_t BuildPacket(const uint8_t *message, size_t total, size_t offset, uint8_t packet[kPacketSize]);
};

// Joins the answer packets into a caller's buffer.
class HidAnswerAssembler {
public:
    enum class Step {
        NotReady, // total 0: the token is not ready yet
        Piece,    // a chunk taken, more to come
        Complete, // offset + chunk reached the total
        Broken,   // short packet, empty chunk or above 58, past the buffer or
                  // total, or not where the last packet ended
    };

    HidAnswerAssembler(uint8_t *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    Step Accept(const uint8_t *packet, size_t size);
    // The message length once Complete.
    size_t Total() const { return total_; }

private:
    uint8_t *buffer_;
    size_t capacity_;
    size_t total_ = 0;
    size_t received_ = 0;
};
