/*
 * Cuts an outgoing message into fixed 64-byte frames and rebuilds an answer from incoming ones. A
 * sender calls BuildFrame with an offset that grows by each returned count, while Accept checks a
 * frame's header fields before any of its data reaches the answer buffer.
 */
#include "drivers/k7/K7FrameCodec.h"

#include <algorithm>
#include <cstring>

namespace k7frame {

namespace {

uint16_t ReadBe16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void WriteBe16(uint8_t *p, size_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

} // namespace

size_t BuildFrame(const uint8_t *message, size_t length, size_t offset, uint8_t frame[kFrameSize])
{
    std::memset(frame, 0, kFrameSize);
    // A 100-byte message gives 58 bytes at offset 0 and 42 at offset 58; offset 100 gives an empty
    // frame and 0.
    const size_t chunk = offset < length ? std::min(kMaxChunk, length - offset) : 0;
    WriteBe16(frame, length);
    WriteBe16(frame + 2, offset);
    WriteBe16(frame + 4, chunk);
    if (chunk)
        std::memcpy(frame + kHeaderSize, message + offset, chunk);
    return chunk;
}

AnswerAssembler::Step AnswerAssembler::Accept(const uint8_t frame[kFrameSize], uint32_t transferred)
{
    const uint16_t total = ReadBe16(frame);
    const uint16_t offset = ReadBe16(frame + 2);
    const uint16_t chunk = ReadBe16(frame + 4);
    if (transferred == kBusyTransferLength && total == 0)
        return Step::Busy;
    bool ignore = beforeFirstAnswer_ && std::memcmp(frame, lastSent_, kFrameSize) == 0;
    if (!ignore) {
        beforeFirstAnswer_ = false;
        ignore = chunk == 0 || total == 0;
    }
    if (ignore)
        return ++ignored_ > kMaxIgnoredFrames ? Step::Broken : Step::Ignored;

    // The sum matches only when offset equals the bytes already received, so the capacity test
    // also bounds the copy below.
    const uint64_t received = received_ + chunk;
    // A frame shorter than its own chunk would pass the buffer's zeros off
    // as data.
    if (chunk > kMaxChunk || transferred < kHeaderSize + chunk || received != static_cast<uint64_t>(offset) + chunk || received > capacity_ ||
        received > total)
        return Step::Broken;
    std::memcpy(answer_ + offset, frame + kHeaderSize, chunk);
    received_ = received;
    return received == total ? Step::Complete : Step::Piece;
}

} // namespace k7frame
