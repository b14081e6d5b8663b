/*
 * Turns a command's raw bytes into an Apdu, telling the forms apart by the total length and the
 * fifth byte. ParseApdu settles the header and the data, then gives what is left to
 * ParseTrailingLe. Input that fits no form yields nullopt, never a half-filled Apdu.
 */
#include "card/Apdu.h"

namespace emucard {

namespace {

// Reads the optional Le that follows the data: nothing, one byte or 00 hi lo.
bool ParseTrailingLe(std::span<const uint8_t> rest, Apdu& apdu) {
    if (rest.empty()) {
        return true;
    }
    if (rest.size() == 1) {
        apdu.hasLe = true;
        apdu.le = rest[0];
        return true;
    }
    if (rest.size() == 3 && rest[0] == 0) {
        apdu.hasLe = true;
        apdu.extendedLe = true;
        // 00 01 00 reads as 256; 00 00 00 leaves le at 0.
        apdu.le = static_cast<size_t>(rest[1] << 8 | rest[2]);
        return true;
    }
    return false;
}

}  // namespace

std::optional<Apdu> ParseApdu(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    Apdu apdu;
    apdu.cla = bytes[0];
    apdu.ins = bytes[1];
    apdu.p1 = bytes[2];
    apdu.p2 = bytes[3];
    if (bytes.size() == 4) {
        return apdu;
    }
    const uint8_t p3 = bytes[4];
    if (bytes.size() == 5) {
        // Le alone, or the bare header of a command with neither field.
        apdu.hasLe = true;
        apdu.le = p3;
        return apdu;
    }
    size_t lc = 0;
    size_t dataStart = 0;
    if (p3 != 0) {
        lc = p3;
        dataStart = 5;
    } else {
        // Six bytes with P3 zero cut the two-byte length short.
        if (bytes.size() < 7) {
            return std::nullopt;
        }
        const size_t value = static_cast<size_t>(bytes[5] << 8 | bytes[6]);
        // No byte follows, so the two bytes are Le: 00 01 00 asks for 256 bytes.
        if (bytes.size() == 7) {
            apdu.hasLe = true;
            apdu.extendedLe = true;
            apdu.le = value;
            return apdu;
        }
        if (value == 0) {
            return std::nullopt;
        }
        lc = value;
        dataStart = 7;
        apdu.extendedLc = true;
    }
    // Both iterators of the copy below must stay inside bytes, so a short command is refused
    // first.
    if (bytes.size() < dataStart + lc) {
        return std::nullopt;
    }
    apdu.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataStart),
                     bytes.begin() + static_cast<std::ptrdiff_t>(dataStart + lc));
    if (!ParseTrailingLe(bytes.subspan(dataStart + lc), apdu)) {
        return std::nullopt;
    }
    return apdu;
}

}  // namespace emucard
