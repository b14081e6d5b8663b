/*
 * Small helpers for fixed-width text fields, hex text and byte order, working in buffers the
 * caller owns.
 */
#include "core/ByteHelpers.h"

bool PadCopy(uint8_t *field, const char *text, uint64_t width)
{
    size_t length = std::strlen(text);
    if (length > width)
        return false;
    std::memset(field, ' ', width);
    std::memcpy(field, text, length);
    return true;
}

bool BytesToHex(const uint8_t *data, uint32_t length, char *out, uint32_t *outSize)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (!data || !out || !outSize)
        return false;
    // Computed in 64 bits: with a length of 0x80000000 a 32-bit product would wrap to 0 and pass.
    // On refusal *outSize stays unchanged.
    if (static_cast<uint64_t>(*outSize) < 2ull * length + 1)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    out[2 * length] = '\0';
    *outSize = 2 * length;
    return true;
}

void ReverseBytes(uint8_t *buffer, uint64_t length)
{
    // Swaps pairs from both ends inwards; with an odd length the middle byte stays.
    for (uint64_t i = 0; i < length / 2; ++i) {
        uint8_t t = buffer[i];
        buffer[i] = buffer[length - 1 - i];
        buffer[length - 1 - i] = t;
    }
}
