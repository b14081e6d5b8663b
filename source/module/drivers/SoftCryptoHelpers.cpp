/*
 * Gathers stateless helpers around the DES routines: key derivation and key-chained encryption,
 * conversions between bytes, hex text, integers and digits, and block padding. KeyChain does the
 * work of both chained encryptions, and ToDigits relies on ReverseUnits for its reversed form.
 * Apart from the two padding functions, the helpers take no output capacity, so the caller must
 * size the buffers from the lengths it passes.
 */
#include "drivers/SoftCryptoHelpers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/SecureBuffer.h"
#include "drivers/DesModes.h"
#include "drivers/SoftDes.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Block 0 is encrypted under key itself; block i under key XOR block i - 1 of the output, or of
// the input when fromInput is set. A tail shorter than 8 bytes is neither read nor written: length
// 20 handles 16 bytes.
void KeyChain(const uint8_t *in, uint8_t *out, const uint8_t key[8], uint32_t length, bool fromInput)
{
    uint8_t current[8];
    uint8_t block[8];
    std::memcpy(current, key, 8);
    for (uint32_t offset = 0; offset + 8 <= length; offset += 8) {
        // Copied first, so that the input block is still there for the next key when out and in
        // are the same buffer.
        std::memcpy(block, in + offset, 8);
        SoftDes(block, current, out + offset);
        const uint8_t *next = fromInput ? block : out + offset;
        for (int i = 0; i < 8; ++i)
            current[i] = next[i] ^ key[i];
    }
    SecureWipe(current, sizeof current);
    SecureWipe(block, sizeof block);
}

} // namespace

int DiversifyKey(const uint8_t key[16], const uint8_t data[8], uint8_t out[16])
{
    // Taken before out is written, so the second half still derives from the original data if the
    // buffers overlap.
    uint8_t inverted[8];
    for (int i = 0; i < 8; ++i)
        inverted[i] = static_cast<uint8_t>(~data[i]);
    Des3EcbEncrypt(out, data, 8, key);
    Des3EcbEncrypt(out + 8, inverted, 8, key);
    return 1;
}

void XorKeyHalves(const uint8_t key[16], uint8_t out[8])
{
    for (int i = 0; i < 8; ++i)
        out[i] = key[i] ^ key[8 + i];
}

void DesKeyChainEncrypt(const uint8_t *in, uint8_t *out, const uint8_t key[8], uint32_t length)
{
    KeyChain(in, out, key, length, false);
}

void DesKeyChainEncryptInput(const uint8_t *in, uint8_t *out, const uint8_t key[8], uint32_t length)
{
    KeyChain(in, out, key, length, true);
}

void XorInPlace(uint8_t *a, const uint8_t *b, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        a[i] ^= b[i];
}

uint8_t HexToBytes(const char *text, uint8_t *out, int32_t length)
{
    // "4aF" with length 3 gives the single byte 4A. Bytes converted before a bad character stay in
    // out.
    for (int32_t i = 0; i + 1 < length; i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return 0;
        out[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return length >= 2 ? out[0] : 0;
}

int BytesToUpperHex(const uint8_t *in, char *out, int32_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (int32_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    // out needs 2 * length + 1 characters; a length of zero or less writes just the terminator at
    // out[0].
    out[2 * std::max<int32_t>(length, 0)] = '\0';
    return 1;
}

uint64_t BytesToUInt64BE(const uint8_t *in, uint32_t length)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(length, 8); ++i)
        value = value << 8 | in[i];
    return value;
}

void UInt64ToBytesBE(uint64_t value, uint8_t *out, uint32_t length)
{
    const uint32_t n = std::min<uint32_t>(length, 8);
    // Fills from the low end, so a value too wide loses its high bytes: 0x123456 in 2 bytes
    // becomes 34 56. Beyond 8 bytes of length the rest of out is left alone.
    for (uint32_t i = 0; i < n; ++i)
        out[n - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

int BytesEqual(const uint8_t *a, const uint8_t *b, int32_t length)
{
    // A length of zero or less counts as equal without touching either pointer.
    return length <= 0 || std::memcmp(a, b, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

uint32_t ToDigits(int32_t value, uint8_t *out, uint32_t length, int32_t base, bool reverse)
{
    if (base < 2)
        return 0;
    uint32_t n = 0;
    while (value > 0 && n < length) {
        out[n++] = static_cast<uint8_t>(value % base);
        value /= base;
    }
    // The whole length is reversed, not just the n digits: 123 in base 10 with length 5 is written
    // as 3 2 1, and after the reversal the two unwritten bytes stand in front of 1 2 3. The caller
    // must therefore fill out beforehand.
    if (reverse)
        ReverseUnits(out, length, 1);
    return n;
}

// The digits 1 2 3 in base 10 give 123 with the most significant first, and 321 otherwise. A
// result past 32 bits wraps.
uint32_t FromDigits(const uint8_t *digits, int32_t count, uint32_t base, bool mostSignificantFirst)
{
    uint32_t value = 0;
    for (int32_t i = 0; i < count; ++i)
        value = value * base + digits[mostSignificantFirst ? i : count - 1 - i];
    return value;
}

void ReverseUnits(uint8_t *buffer, uint32_t length, uint32_t unit)
{
    if (!buffer || unit == 0)
        return;
    const uint32_t units = length / unit;
    // Reading from a copy keeps units that were already overwritten available. With length 7 and
    // unit 2, three units change places and byte 6 stays.
    std::vector<uint8_t> copy(buffer, buffer + static_cast<size_t>(units) * unit);
    for (uint32_t i = 0; i < units; ++i)
        std::memcpy(buffer + static_cast<size_t>(i) * unit, copy.data() + static_cast<size_t>(units - 1 - i) * unit,
                    unit);
}

int Pkcs5Pad(uint8_t *buffer, uint64_t block, uint64_t length, uint64_t capacity)
{
    if (!buffer || block == 0 || length > capacity || capacity < block)
        return 0;
    // Runs from 1 to block and is never 0: with block 8, length 13 gives three bytes of 03, and
    // length 16 a full block of 08.
    const uint64_t n = block - length % block;
    if (length + n > capacity)
        return 0;
    std::memset(buffer, static_cast<int>(n & 0xFF), static_cast<size_t>(n));
    return 1;
}

int Pkcs5Unpad(const uint8_t *buffer, uint64_t block, uint64_t length, uint64_t *newLength)
{
    if (!buffer || !newLength || length < block || length == 0)
        return 0;
    // With length 16 and a last byte of 03, *newLength becomes 13. On failure *newLength is not
    // written.
    const uint64_t n = buffer[length - 1];
    if (n < 1 || n > block)
        return 0;
    *newLength = length - n;
    return 1;
}
