#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "card/SecureBytes.h"

namespace emucard {

// What a host's card initialisation writes into the store's index file
// (A001): the store header of the values below, then empty directories.
struct StoreIndexValues {
    std::string label;  // cut to 32 characters
    std::array<uint8_t, 8> serial{};
    uint32_t publicZone = 0;
    uint32_t privateZone = 0;
    uint8_t rsaKeyFiles = 0;
    uint8_t sm2KeyFiles = 0;
    // Hardware and firmware versions, major and minor.
    std::array<uint8_t, 4> versions{};
};

inline constexpr uint16_t kStoreIndexSize = 474;
// The PIN lengths the header announces.
inline constexpr size_t kStoreMinPin = 4;
inline constexpr size_t kStoreMaxPin = 16;

// The 474 bytes of a fresh index: "QXFS", store version 1.0, card code
// 03 80 00 00, the model "KelvoK6", the serial in upper-case hexadecimal,
// the created flags, no login timeout.
Bytes StoreIndexImage(const StoreIndexValues& values);

}  // namespace emucard
