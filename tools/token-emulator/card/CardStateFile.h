#pragma once

#include <string>

#include "card/CardCrypto.h"
#include "card/CardState.h"

namespace emucard {

// Result of saving or loading a token's state file.
enum class StateFileResult { Ok, NotFound, Damaged, IoError };

// A token's state on disk: "VXCARDST", version, payload length, payload,
// then SHA-256 over all that. Written to a temporary file in the same
// directory (mode 0600), synced and renamed over the old one, so a crash
// leaves the old state or the new one, never half of each. Every field is
// bounded on load; a file that fails any check is refused whole.
class CardStateFile {
public:
    static constexpr uint16_t kVersion = 1;
    static constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

    explicit CardStateFile(const CardCrypto& crypto) : m_crypto(crypto) {}

    StateFileResult Save(const std::string& path, const CardState& state) const;
    StateFileResult Load(const std::string& path, CardState& state) const;

    // The same encoding in memory, for tests and tools.
    bool Encode(const CardState& state, SecureBytes& out) const;
    bool Decode(std::span<const uint8_t> bytes, CardState& state) const;

private:
    const CardCrypto& m_crypto;
};

}  // namespace emucard
