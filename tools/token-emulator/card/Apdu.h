#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "card/SecureBytes.h"
#include "card/StatusWord.h"

namespace emucard {

// A parsed command. Le = 0 means "as many as available" (short 00, or an
// extended 00 00 00), hasLe tells whether the field was present at all.
struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    SecureBytes data;  // command data may be a PIN digest or a cryptogram
    bool hasLe = false;
    size_t le = 0;
    bool extendedLc = false;
    bool extendedLe = false;

    uint16_t P1P2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
};

// Parses the forms the drivers emit: bare header, short and extended Lc
// and Le, and the mixed forms (three-byte Lc with one-byte Le, one-byte Lc
// with three-byte Le). nullopt when the bytes fit no form.
std::optional<Apdu> ParseApdu(std::span<const uint8_t> bytes);

}  // namespace emucard
