#pragma once

#include <cstdint>
#include <cstring>

// Writes text into a fixed-width PKCS#11 text field: blank padded, no
// terminating zero. A text longer than the field is refused, the field kept.
bool PadCopy(uint8_t *field, const char *text, uint64_t width);

// Upper-case hex, two characters per byte, zero terminated. *outSize is the
// capacity on entry and the number of characters (without the zero) on exit.
bool BytesToHex(const uint8_t *data, uint32_t length, char *out, uint32_t *outSize);

void ReverseBytes(uint8_t *buffer, uint64_t length);

// Host-order reads from any address, aligned or not.
inline uint16_t ReadUInt16(const void *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t ReadUInt32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline int32_t ReadInt32(const void *p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
