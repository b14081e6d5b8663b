#pragma once

#include <cstdint>

#include "core/SecureBuffer.h"

// One ISO/IEC 7816-4 command as a driver builds it. It does no encoding;
// the secure-messaging serialiser turns it into bytes. The data may carry a
// PIN or a key, so they live in a wiping buffer.
class CApduCommand {
public:
    CApduCommand() = default;
    CApduCommand(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc, const uint8_t *data,
                 uint64_t le);

    // Re-initialises the command; the data become exactly lc bytes copied
    // from data, or nothing when lc is 0 or data is null (lc is kept).
    void Set(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc, const uint8_t *data, uint64_t le);
    void Clear();

    uint64_t Cla = 0;
    uint64_t Ins = 0;
    uint64_t P1 = 0;
    uint64_t P2 = 0;
    uint64_t Lc = 0;
    uint64_t Le = 0;
    SecureBuffer Data;
};
