/*
 * Prepares the input and output of SM2 signing. Sm2ComputeZ hashes the signer's identity, the
 * curve constants and the public point into the Z value; Sm2EncodeSignature turns a raw 64-byte r
 * || s into DER, using EncodeInteger for each half. Neither keeps state between calls.
 */
#include "session/Sm2Signature.h"

#include <cstring>

#include "objects/Sm3.h"

namespace {

constexpr CK_ULONG kCoordinate = 32;

// The recommended curve's a, b, Gx and Gy (GB/T 32918.5), big-endian.
constexpr uint8_t kCurve[4][kCoordinate] = {
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
    {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
     0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93},
    {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
     0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7},
    {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
     0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0},
};

// One INTEGER of a 32-byte big-endian number.
CK_ULONG EncodeInteger(const uint8_t *number, uint8_t *out)
{
    // The last byte is never skipped, so a number of zero still encodes as 02 01 00.
    CK_ULONG skip = 0;
    while (skip < kCoordinate - 1 && number[skip] == 0)
        ++skip;
    const CK_ULONG length = kCoordinate - skip;
    // DER integers are signed: a first byte of 0x80 or more would read as negative without a
    // leading 00.
    const bool pad = number[skip] >= 0x80;
    out[0] = 0x02;
    out[1] = static_cast<uint8_t>(length + pad);
    // This is the pad byte; without padding, the copy below overwrites it.
    out[2] = 0;
    std::memcpy(out + 2 + pad, number + skip, length);
    // At most 2 + 1 + 32 = 35 bytes.
    return 2 + pad + length;
}

} // namespace

const uint8_t kSm2DefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

bool Sm2ComputeZ(const uint8_t *point, CK_ULONG pointLength, const uint8_t *id, CK_ULONG idLength, uint8_t out[32])
{
    // ENTL is a 16-bit count of bits.
    if (!point || pointLength < kSm2PointLength || point[0] != 0x04 || (!id && idLength) || idLength > 0x1FFF)
        return false;
    // The bit count idLength * 8 as two big-endian bytes: 16 bytes are 128 bits, giving 00 80. The
    // limit of 0x1FFF bytes gives 0xFFF8, which still fits.
    const uint8_t entl[2] = {static_cast<uint8_t>(idLength >> 5), static_cast<uint8_t>(idLength << 3)};
    SM3_CONTEXT context;
    sm3_starts(&context, 256);
    sm3_update(&context, entl, sizeof entl);
    if (idLength)
        sm3_update(&context, id, idLength);
    for (const uint8_t *value : kCurve)
        sm3_update(&context, value, kCoordinate);
    // The leading 04 is not part of the hash input.
    sm3_update(&context, point + 1, 2 * kCoordinate);
    sm3_finish(&context, out);
    return true;
}

CK_ULONG Sm2EncodeSignature(const uint8_t rs[kSm2RawSignatureLength], uint8_t out[72])
{
    // The integers go in behind two bytes kept for the header, which is written once their length
    // is known.
    CK_ULONG length = EncodeInteger(rs, out + 2);
    length += EncodeInteger(rs + kCoordinate, out + 2 + length);
    out[0] = 0x30;
    // Two integers take at most 70 bytes, below 0x80, so the one-byte length form is enough.
    out[1] = static_cast<uint8_t>(length);
    return 2 + length;
}
