#pragma once

#include <array>
#include <cstdint>

#include "card/FileSystem.h"
#include "card/KeyRecords.h"

namespace emucard {

// What a token keeps across power-ups and emulator runs: its file system,
// its key and PIN records (tries counters included), its configuration
// word and its serial.
struct CardState {
    std::array<uint8_t, 8> serial{};
    std::array<uint8_t, 4> configWord{};
    FileSystem files;
    KeyRecords keys;
};

}  // namespace emucard
