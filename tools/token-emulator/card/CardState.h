#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "card/FileSystem.h"
#include "card/KeyRecords.h"
#include "card/SecureBytes.h"

namespace emucard {

// What a token keeps across power-ups and emulator runs: its file system,
// its key and PIN records (tries counters included), its configuration
// word, its serial and the tagged values of 80 52 (by tag).
struct CardState {
    std::array<uint8_t, 8> serial{};
    std::array<uint8_t, 4> configWord{};
    FileSystem files;
    KeyRecords keys;
    std::map<uint16_t, Bytes> tagged;
};

}  // namespace emucard
