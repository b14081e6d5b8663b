#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "card/Apdu.h"
#include "card/CardCrypto.h"
#include "card/StatusWord.h"

namespace emucard {

// Checks protected commands (class 84). Answers are never protected.
// Mode 1: CLA INS P1 P2 L data MAC4, the MAC over everything before it.
// Mode 2: CLA INS P1 P2 L crypt MAC4; crypt is 3DES-ECB of Lc || data
// (padded 80 00.., or followed by a plain zero block when Lc + 1 is a
// whole number of blocks). The MAC chains from the card challenge.
class SecureMessaging {
public:
    static constexpr size_t kMacLength = 4;
    using Challenge = std::optional<std::array<uint8_t, 8>>;

    explicit SecureMessaging(const CardCrypto& crypto) : m_crypto(crypto) {}

    StatusWord CheckMac(const Apdu& apdu, std::span<const uint8_t> key, const Challenge& challenge,
                        SecureBytes& payload) const;
    StatusWord Decrypt(const Apdu& apdu, std::span<const uint8_t> key16, const Challenge& challenge,
                       SecureBytes& plain) const;
    // The banking token's mode 2: crypt is 3DES-ECB of data || one byte
    // (padded 80 00.., or followed by a plain zero block when data + 1 is a
    // whole number of blocks); the length comes from the padding.
    StatusWord DecryptDataFirst(const Apdu& apdu, std::span<const uint8_t> key16, const Challenge& challenge,
                                SecureBytes& plain) const;
    // The banking token's mode 3, for data past 256 bytes: CLA INS P1 P2
    // 00 L2 crypt MAC4 with a two-byte length L2; crypt is 3DES-ECB of the
    // data's two low length bytes and the data (padded 80 00.. unless they
    // fill whole blocks), the MAC over everything before it.
    StatusWord DecryptLong(const Apdu& apdu, std::span<const uint8_t> key16, const Challenge& challenge,
                           SecureBytes& plain) const;

private:
    // The MAC checked, then the data as whole 8-byte blocks.
    StatusWord Cryptogram(const Apdu& apdu, std::span<const uint8_t> key16, const Challenge& challenge,
                          SecureBytes& cryptogram) const;

    const CardCrypto& m_crypto;
};

}  // namespace emucard
