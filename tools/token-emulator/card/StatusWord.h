#pragma once

#include <cstddef>
#include <cstdint>

namespace emucard {

// The one error type of the card: every handler ends with a status word,
// and every refusal is one of these values, never an exception.
struct StatusWord {
    uint16_t value = 0x9000;

    constexpr bool IsOk() const { return value == 0x9000; }
    constexpr uint8_t Sw1() const { return static_cast<uint8_t>(value >> 8); }
    constexpr uint8_t Sw2() const { return static_cast<uint8_t>(value & 0xFF); }
    friend constexpr bool operator==(StatusWord, StatusWord) = default;
};

namespace sw {
inline constexpr StatusWord kOk{0x9000};
inline constexpr StatusWord kWrongLength{0x6700};
inline constexpr StatusWord kTriesLeftBase{0x63C0};
inline constexpr StatusWord kSecurityNotSatisfied{0x6982};
inline constexpr StatusWord kPinBlocked{0x6983};
inline constexpr StatusWord kConditionsNotSatisfied{0x6985};
inline constexpr StatusWord kNoCurrentEf{0x6986};
inline constexpr StatusWord kSmDataWrong{0x6988};
inline constexpr StatusWord kWrongData{0x6A80};
inline constexpr StatusWord kFileNotFound{0x6A82};
inline constexpr StatusWord kNotEnoughSpace{0x6A84};
inline constexpr StatusWord kWrongP1P2{0x6A86};
inline constexpr StatusWord kReferenceNotFound{0x6A88};
inline constexpr StatusWord kFileExists{0x6A89};
inline constexpr StatusWord kWrongOffset{0x6B00};
inline constexpr StatusWord kInsNotSupported{0x6D00};
inline constexpr StatusWord kClaNotSupported{0x6E00};
inline constexpr StatusWord kNoPreciseDiagnosis{0x6F00};

constexpr StatusWord TriesLeft(unsigned left) {
    return StatusWord{static_cast<uint16_t>(0x63C0 | (left & 0x0F))};
}
constexpr StatusWord MoreData(size_t rest) {
    return StatusWord{static_cast<uint16_t>(0x6100 | (rest >= 256 ? 0 : rest))};
}
constexpr StatusWord WrongLe(uint8_t available) {
    return StatusWord{static_cast<uint16_t>(0x6C00 | available)};
}
}  // namespace sw

}  // namespace emucard
