#include "drivers/banking/HidPacketCodec.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t GetBe16(const uint8_t *in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

void PutBe16(uint8_t *out, size_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

} // namespace

size_t HidPacketCodec::BuildPacket(const uint8_t *message, size_t total, size_t offset, uint8_t packet[kPacketSize])
{
    std::memset(packet, 0, kPacketSize);
    const size_t chunk = offset < total ? std::min(kMaxChunk, total - offset) : 0;
    PutBe16(packet, total);
    PutBe16(packet + 2, offset);
    PutBe16(packet + 4, chunk);
    if (chunk)
        std::memcpy(packet + kHeaderSize, message + offset, chunk);
    return chunk;
}

HidAnswerAssembler::Step HidAnswerAssembler::Accept(const uint8_t *packet, size_t size)
{
    if (!packet || size < HidPacketCodec::kHeaderSize)
        return Step::Broken;
    const size_t total = GetBe16(packet);
    if (total == 0)
        return Step::NotReady;
    const size_t offset = GetBe16(packet + 2);
    const size_t chunk = GetBe16(packet + 4);
    // Every length comes from the token: nothing is copied past the
    // buffer, the announced total or the bytes actually read.
    if (chunk == 0 || chunk > HidPacketCodec::kMaxChunk || chunk > size - HidPacketCodec::kHeaderSize ||
        total > capacity_ || offset + chunk > total)
        return Step::Broken;
    // Each packet goes on where the last one ended, with the same total: a
    // repeated or skipped packet would leave holes in the answer or keep
    // the exchange reading for ever.
    if (offset != received_ || (received_ != 0 && total != total_))
        return Step::Broken;
    std::memcpy(buffer_ + offset, packet + HidPacketCodec::kHeaderSize, chunk);
    total_ = total;
    received_ = offset + chunk;
    return received_ == total ? Step::Complete : Step::Piece;
}
