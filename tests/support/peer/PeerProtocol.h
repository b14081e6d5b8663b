#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/CCRC32.h"

// How the peer reports a received notification in one word: "<length>/<text>"
// for a short printable payload, "<length>/crc<hex>" for any other.
inline std::string PeerDigest(std::string_view payload)
{
    bool printable = payload.size() <= 64;
    for (char c : payload)
        printable = printable && c > ' ' && c < 0x7F;
    std::string digest = std::to_string(payload.size()) + "/";
    if (printable)
        return digest + std::string(payload);
    static const CCRC32 crc;
    char hex[16];
    snprintf(hex, sizeof hex, "crc%08x", crc.Calculate(payload));
    return digest + hex;
}

// Payload i of a burst: "<i>:" filled up to size with one letter.
inline std::string PeerBurstPayload(uint32_t index, uint32_t size)
{
    std::string payload = std::to_string(index) + ":";
    if (payload.size() < size)
        payload.append(size - payload.size(), static_cast<char>('a' + index % 26));
    return payload;
}
