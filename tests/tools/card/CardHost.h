#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "card/Card.h"

namespace cardtest {

using Bytes = std::vector<uint8_t>;

// The host side of the tests: builds protected commands as the drivers do,
// with DES taken from OpenSSL's default provider (two-key EDE with equal
// halves) rather than the card's legacy-provider DES.
Bytes HostDes(std::span<const uint8_t> key8, std::span<const uint8_t> block, bool encrypt);
Bytes HostMac(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> data);
Bytes Hex(const char* text);

uint16_t Sw(const Bytes& answer);
Bytes Data(const Bytes& answer);

class CardHost {
public:
    explicit CardHost(emucard::Card& card) : m_card(card) {}

    Bytes Send(const Bytes& apdu) { return m_card.Process(apdu); }
    // Mode 1: header, L = Lc + 4, data, MAC under a fresh challenge.
    Bytes SendMac(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key);
    Bytes BuildMac(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key,
                   std::span<const uint8_t> challenge) const;
    // Mode 2 with a 16-byte key, as the first model's serialiser.
    Bytes SendEncrypted(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key16);
    // The banking token's mode 3: header, 00 L2, 3DES of the two low length
    // bytes and the data, MAC.
    Bytes SendEncryptedLong(const Bytes& header4, const Bytes& data, std::span<const uint8_t> key16);
    Bytes Challenge();

    // The card initialisation sequence of the first model, with the given
    // PIN tries and 16-byte digests and three EFs of the store.
    void Initialise(uint8_t userTries, const Bytes& userDigest, uint8_t soTries, const Bytes& soDigest,
                    uint16_t publicSize = 0x400, uint16_t privateSize = 0x400);

private:
    emucard::Card& m_card;
};

}  // namespace cardtest
