/*
 * Builds and checks PKCS#1 v1.5 blocks. Both builders lay out the same frame and differ in the
 * type byte and the padding; both checks go through Unpad with the type byte they expect. The
 * builders write the leading zero byte, while the checks expect it to be gone already.
 */
#include "objects/Pkcs1Padding.h"

#include <cstring>

#include "objects/RandomFill.h"
#include "objects/SecureWipe.h"

namespace {

// Three fixed bytes (00, the type and the separator) plus the minimum of 8 padding bytes.
constexpr uint32_t kOverhead = 11;
constexpr uint32_t kMinPadding = 8;

// All ones when x is zero, else zero, without a branch.
inline uint32_t ZeroMask(uint32_t x)
{
    // Zero minus one borrows through the upper half, which becomes all ones; for 5 the result is 4
    // and the upper half stays zero.
    return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32);
}

// All ones when a < b (both below 2^31), else zero.
inline uint32_t LessMask(uint32_t a, uint32_t b)
{
    // When a is smaller the difference wraps and sets bit 31, which the negation spreads over the
    // word.
    return static_cast<uint32_t>(0 - ((a - b) >> 31));
}

int Unpad(uint8_t blockType, uint8_t *to, int32_t capacity, const uint8_t *from, uint32_t length, int32_t k)
{
    if (!from || length == 0 || length > 0x7FFFFFFFu || k <= 0 || static_cast<uint32_t>(k) != length + 1)
        return -1;

    // One pass over every byte; where the separator sits and whether the
    // block is good is gathered in masks and read only at the end.
    uint32_t bad = ~ZeroMask(static_cast<uint32_t>(from[0] ^ blockType));
    uint32_t found = 0;
    uint32_t separator = 0;
    for (uint32_t i = 1; i < length; ++i) {
        uint32_t isZero = ZeroMask(from[i]);
        // Only the first zero byte gets through, because found is all ones from then on; later
        // zeros are data.
        separator |= i & isZero & ~found;
        found |= isZero;
    }
    // Without a separator this wraps, but found is then zero and bad is set anyway.
    uint32_t padding = separator - 1;
    bad |= ~found;
    bad |= LessMask(padding, kMinPadding) & found;
    if (bad)
        return -1;

    // Example: k = 128, length = 127 and the separator at 100 give 99 padding bytes and 26 data
    // bytes, at 101 to 126.
    uint32_t dataLength = length - 2 - padding;
    if (capacity < 0 || dataLength > static_cast<uint32_t>(capacity) || (dataLength && !to))
        return -1;
    if (dataLength)
        std::memcpy(to, from + separator + 1, dataLength);
    return static_cast<int>(dataLength);
}

bool Fits(uint32_t k, uint32_t length)
{
    // The first test keeps the subtraction from wrapping for a tiny k.
    return k >= kOverhead && length <= k - kOverhead;
}

} // namespace

int Pkcs1PadType1(uint8_t *to, uint32_t k, const uint8_t *from, uint32_t length)
{
    if (!to || !Fits(k, length) || (length && !from))
        return 0;
    uint32_t padding = k - 3 - length;
    // Moved before the frame is written, since from may overlap to.
    if (length)
        std::memmove(to + 3 + padding, from, length);
    to[0] = 0x00;
    to[1] = 0x01;
    std::memset(to + 2, 0xFF, padding);
    to[2 + padding] = 0x00;
    return 1;
}

int FillPkcs1Type1Block(uint8_t *out, uint32_t modulusLength, const uint8_t *data, int32_t dataLength)
{
    if (dataLength < 0)
        return 0;
    return Pkcs1PadType1(out, modulusLength, data, static_cast<uint32_t>(dataLength));
}

int Pkcs1PadType2(uint8_t *to, uint32_t k, const uint8_t *from, uint32_t length)
{
    if (!to || !Fits(k, length) || (length && !from))
        return 0;
    uint32_t padding = k - 3 - length;
    SecureBytes random(padding);
    if (RandomFill(random.data(), padding) != padding)
        return 0;
    for (uint32_t i = 0; i < padding; ++i) {
        // A zero in the padding would be read as the separator and cut it short, so each zero is
        // drawn again.
        while (random[i] == 0) {
            if (RandomFill(&random[i], 1) != 1)
                return 0;
        }
    }
    // The data goes in first, since from may lie inside to.
    if (length)
        std::memmove(to + 3 + padding, from, length);
    to[0] = 0x00;
    to[1] = 0x02;
    std::memcpy(to + 2, random.data(), padding);
    to[2 + padding] = 0x00;
    return 1;
}

int Pkcs1UnpadType1(uint8_t *to, int32_t capacity, const uint8_t *from, uint32_t length, int32_t k)
{
    return Unpad(0x01, to, capacity, from, length, k);
}

int Pkcs1UnpadType2(uint8_t *to, int32_t capacity, const uint8_t *from, uint32_t length, int32_t k)
{
    return Unpad(0x02, to, capacity, from, length, k);
}
