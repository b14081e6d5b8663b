/*
 * Reads and writes the identifier and length octets of BER/DER elements. The parser moves one
 * index through the input, checks it before each further read, and fills the outputs after the
 * last check has passed. The builder assembles the header in a temporary vector, because its size
 * must be known before the total can be compared with the caller's capacity.
 */
#include "objects/Tlv.h"

#include <cstring>
#include <vector>

int ParseTlvHeader(const uint8_t *buffer, int32_t length, uint8_t *cls, uint8_t *constructed, uint32_t *tag,
                   const uint8_t **value, uint32_t *valueLength)
{
    if (!buffer || length < 2)
        return -1;
    const uint32_t size = static_cast<uint32_t>(length);
    uint32_t at = 0;
    const uint8_t identifier = buffer[at++];
    uint32_t tagNumber = identifier & 0x1F;
    if (tagNumber == 0x1F) {
        // A first tag byte of 80 would be a leading zero digit, which the encoding rules forbid.
        if (at >= size || buffer[at] == 0x80)
            return -1;
        tagNumber = 0;
        uint8_t digit;
        do {
            if (at >= size)
                return -1;
            digit = buffer[at++];
            // Each byte adds seven bits, and its top bit says another follows: 81 48 gives (1 <<
            // 7) | 0x48 = 200.
            tagNumber = (tagNumber << 7) | (digit & 0x7F);
        } while (digit & 0x80);
    }

    if (at >= size)
        return -1;
    const uint8_t first = buffer[at++];
    uint64_t contentLength;
    if (first < 0x80) {
        contentLength = first;
    } else {
        uint32_t octets = first & 0x7F;
        // Zero octets is the indefinite form. The last test guarantees that the loop below stays
        // inside the buffer.
        if (octets == 0 || octets > 4 || octets > size - at)
            return -1;
        contentLength = 0;
        for (uint32_t i = 0; i < octets; ++i)
            contentLength = (contentLength << 8) | buffer[at++];
        // The length is also the int return value, so it must stay below 2^31 to remain distinct
        // from -1.
        if (contentLength >= 0x80000000ull)
            return -1;
    }
    // The sum is 64 bits wide and cannot wrap.
    if (at + contentLength > size)
        return -1;

    if (cls)
        *cls = identifier & 0xC0;
    if (constructed)
        *constructed = identifier & 0x20;
    if (tag)
        *tag = tagNumber & 0xFF;
    if (value)
        *value = buffer + at;
    if (valueLength)
        *valueLength = static_cast<uint32_t>(contentLength);
    return static_cast<int>(contentLength);
}

int BuildTlvHeader(const uint8_t *value, uint32_t valueLength, uint8_t cls, uint8_t constructed, uint8_t tag,
                   uint8_t *out, uint32_t *outLength)
{
    if ((out && !outLength) || (valueLength && !value))
        return -1;
    std::vector<uint8_t> header;
    const uint8_t leading = (cls & 0xC0) | (constructed & 0x20);
    if (tag < 0x1F) {
        header.push_back(leading | tag);
    } else {
        header.push_back(leading | 0x1F);
        if (tag >= 0x80)
            header.push_back(0x80 | (tag >> 7));
        header.push_back(tag & 0x7F);
    }
    if (valueLength < 0x80) {
        header.push_back(static_cast<uint8_t>(valueLength));
    } else {
        // Counts the fewest octets that hold the length, as DER requires: 300 is 0x12C, needs two,
        // and is written 82 01 2C.
        uint8_t octets = 0;
        for (uint32_t v = valueLength; v; v >>= 8)
            ++octets;
        header.push_back(0x80 | octets);
        for (int i = octets - 1; i >= 0; --i)
            header.push_back(static_cast<uint8_t>(valueLength >> (8 * i)));
    }
    const uint64_t total = header.size() + static_cast<uint64_t>(valueLength);
    if (total > 0x7FFFFFFFull)
        return -1;
    if (out) {
        // When the buffer is too small, neither it nor *outLength is changed.
        if (*outLength < total)
            return -1;
        std::memcpy(out, header.data(), header.size());
        if (valueLength)
            std::memcpy(out + header.size(), value, valueLength);
    }
    if (outLength)
        *outLength = static_cast<uint32_t>(total);
    return static_cast<int>(total);
}
