#pragma once

#include <optional>
#include <span>

#include "card/CardCrypto.h"
#include "card/SecureBytes.h"

namespace emucard {

// The banking token's side of the link encryption, over OpenSSL's DES-ECB:
// block i is keyed with the link key for i = 0 and with ciphertext block
// i - 1 XOR the link key after that.
class BankingLink {
public:
    explicit BankingLink(const CardCrypto& crypto) : m_crypto(crypto) {}

    // A command of whole 64-byte blocks: decrypted and stripped of its
    // 80 00... padding; nullopt when the padding is wrong.
    std::optional<SecureBytes> OpenCommand(std::span<const uint8_t> key, std::span<const uint8_t> wire) const;
    // An answer padded with 80 and zeros to a multiple of 8, encrypted.
    std::optional<SecureBytes> SealAnswer(std::span<const uint8_t> key, std::span<const uint8_t> plain) const;

    std::optional<SecureBytes> Chain(std::span<const uint8_t> key, std::span<const uint8_t> in, bool encrypt) const;

private:
    const CardCrypto& m_crypto;
};

}  // namespace emucard
