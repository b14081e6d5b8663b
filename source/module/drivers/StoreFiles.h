#pragma once

#include <cstdint>

// The store's files on the token. READ and UPDATE BINARY carry a 16-bit offset in P1 P2; nothing may reach
// past it.
inline constexpr uint64_t kOffsetSpace = 0x10000;

inline bool WithinOffsetSpace(uint64_t offset, uint64_t length)
{
    return offset <= kOffsetSpace && length <= kOffsetSpace - offset;
}

inline uint8_t OffsetHigh(uint64_t offset) { return static_cast<uint8_t>(offset >> 8); }
inline uint8_t OffsetLow(uint64_t offset) { return static_cast<uint8_t>(offset); }

// The object store's zones 0, 1, 2 live in files A001, A002, A003 on every
// token model; anything else is FFFF.
inline uint16_t StoreZoneFileId(uint64_t zone)
{
    switch (zone) {
    case 0:
        return 0xA001;
    case 1:
        return 0xA002;
    case 2:
        return 0xA003;
    default:
        return 0xFFFF;
    }
}
