/*
 * Writes the command wrapper and reads the status wrapper byte by byte, so neither depends on the
 * host's byte order or on struct packing. ParseCsw only extracts the fields, and IsGoodCsw judges
 * them.
 */
#include "drivers/banking/BulkOnlyCodec.h"

#include <cstring>

namespace {

constexpr uint8_t kCbwSignature[4] = {'U', 'S', 'B', 'C'};
constexpr uint8_t kCswSignature[4] = {'U', 'S', 'B', 'S'};
// The token's vendor command: FF "KELVO" 00 00 00 55, then zeros.
constexpr uint8_t kCommandBlock[16] = {0xFF, 'K', 'E', 'L', 'V', 'O', 0x00, 0x00, 0x00, 0x55, 0, 0, 0, 0, 0, 0};
// Ten of the 16 block bytes count as the command; all 16 are still copied, which gives the wrapper
// its fixed size of 15 + 16 = 31.
constexpr uint8_t kCommandBlockLength = 0x0A;

void PutLe32(uint8_t *out, uint32_t value)
{
    // Lowest byte first: kTag goes out as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t *in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

} // namespace

void BulkOnlyCodec::BuildCbw(uint32_t length, uint8_t flags, uint8_t out[kCbwSize])
{
    std::memcpy(out, kCbwSignature, 4);
    PutLe32(out + 4, kTag);
    PutLe32(out + 8, length);
    out[12] = flags;
    out[13] = 0; // LUN
    out[14] = kCommandBlockLength;
    std::memcpy(out + 15, kCommandBlock, sizeof kCommandBlock);
}

// A wrong signature does not fail the parse but shows in signatureOk, so true says nothing about
// the phase's success.
bool BulkOnlyCodec::ParseCsw(const uint8_t *bytes, size_t size, Csw *out)
{
    if (!bytes || !out || size != kCswSize)
        return false;
    out->signatureOk = std::memcmp(bytes, kCswSignature, 4) == 0;
    out->tag = GetLe32(bytes + 4);
    out->residue = GetLe32(bytes + 8);
    out->status = bytes[12];
    return true;
}

bool BulkOnlyCodec::IsGoodCsw(const uint8_t *bytes, size_t size)
{
    Csw csw;
    return ParseCsw(bytes, size, &csw) && csw.signatureOk && csw.tag == kTag && csw.residue == 0 && csw.status == 0;
}
