#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

#include "card/KeySession.h"

namespace emucard {

// What the card believes about the current session: which PINs were
// verified and the challenge the next protected command must chain from.
// Nothing here survives a power-up or reaches the state file.
class SecurityState {
public:
    bool IsVerified(uint8_t ref) const { return m_verified.test(ref); }
    void SetVerified(uint8_t ref, bool verified) { m_verified.set(ref, verified); }
    void ClearVerified() { m_verified.reset(); }

    void SetChallenge(const std::array<uint8_t, 8>& challenge) { m_challenge = challenge; }
    void DropChallenge() { m_challenge.reset(); }
    // The challenge serves one protected command only.
    std::optional<std::array<uint8_t, 8>> TakeChallenge() {
        auto taken = m_challenge;
        m_challenge.reset();
        return taken;
    }

    // The security environment and hashes of the key commands.
    KeySession& Keys() { return m_keys; }

    void Reset() {
        ClearVerified();
        DropChallenge();
        m_keys.Reset();
    }

private:
    std::bitset<256> m_verified;
    std::optional<std::array<uint8_t, 8>> m_challenge;
    KeySession m_keys;
};

}  // namespace emucard
