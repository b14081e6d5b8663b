/*
 * Builds the CRC table once per object and then folds a text through it byte by byte.
 */
#include "core/CCRC32.h"

CCRC32::CCRC32()
{
    for (uint32_t i = 0; i < 256; ++i) {
        // The division runs with the top bit first, so the index is reflected going in and the
        // remainder coming out.
        uint32_t t = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit)
            t = (t & 0x80000000u) ? (t << 1) ^ 0x04C11DB7u : (t << 1);
        table_[i] = Reflect(t, 32);
    }
}

uint32_t CCRC32::Reflect(uint32_t value, int bits)
{
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & (1u << i))
            result |= 1u << (bits - 1 - i);
    }
    return result;
}

uint32_t CCRC32::Calculate(std::string_view text) const
{
    // Same result as the full calculation, where the two inversions cancel out.
    if (text.empty())
        return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : text)
        crc = (crc >> 8) ^ table_[(crc ^ b) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}
