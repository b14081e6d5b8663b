#pragma once

#include <cstdint>
#include <optional>

#include "card/SecureBytes.h"

namespace emucard {

// A key named by MSE SET: 83 (public reference) or 84 (private reference),
// each 02 <key id> <key type>.
struct KeyReference {
    uint8_t id = 0;
    uint8_t type = 0;
    bool privateReference = false;
};

// The current security environment: what the last MSE SET 00 22 P1 P2
// set up for the PSO commands that follow.
struct SecurityEnvironment {
    uint8_t p1 = 0;        // 01 (key generation, loading, hashing), 41, 81
    uint8_t templ = 0;     // B8 confidentiality, B6 signature, AA hash
    std::optional<uint8_t> algorithm;  // 80
    std::optional<KeyReference> key;   // 83 / 84
    SecureBytes keyData;   // 89: the first bytes of a key or of an input
};

// What the key commands keep between the commands of one operation. It
// belongs to the session: a power-up drops it.
struct KeySession {
    static constexpr size_t kMaxHashInput = 1024 * 1024;

    std::optional<SecurityEnvironment> environment;
    SecureBytes hash;        // the value of the last PSO HASH
    bool hashing = false;    // an on-card SM3 runs
    SecureBytes hashInput;   // what it has been fed so far

    void Reset() {
        environment.reset();
        hash.clear();
        hashing = false;
        hashInput.clear();
    }
};

}  // namespace emucard
