#include "card/VendorCommands.h"

#include <span>

#include "card/Card.h"

namespace emucard {

namespace {

constexpr size_t kMaxTaggedBody = 80;

StatusWord Echo(Card&, const Apdu& apdu, Bytes& answer) {
    answer.assign(apdu.data.begin(), apdu.data.end());
    return sw::kOk;
}

// 84 7C 00 mode: the MAC (P2 01) or the cryptogram and MAC (P2 02) under
// the test key; the plain data come back.
StatusWord MacChecked(Card& card, const Apdu& apdu, Bytes& answer) {
    const auto challenge = card.Security().TakeChallenge();
    const std::span<const uint8_t> key(kRawTestKey, sizeof kRawTestKey);
    SecureBytes plain;
    StatusWord checked = sw::kWrongP1P2;
    if (apdu.P1P2() == 0x0001) {
        checked = card.Sm().CheckMac(apdu, key, challenge, plain);
    } else if (apdu.P1P2() == 0x0002) {
        checked = card.Personality().dataFirstCryptogram ? card.Sm().DecryptDataFirst(apdu, key, challenge, plain)
                                                         : card.Sm().Decrypt(apdu, key, challenge, plain);
    }
    if (!checked.IsOk()) {
        return checked;
    }
    answer.assign(plain.begin(), plain.end());
    return sw::kOk;
}

// 80 52 4D 6B: tag (2 bytes), length, value.
StatusWord TaggedData(Card& card, const Apdu& apdu, Bytes&) {
    if (apdu.P1P2() != 0x4D6B) {
        return sw::kWrongP1P2;
    }
    if (apdu.data.size() < 3 || apdu.data.size() > kMaxTaggedBody || apdu.data[2] != apdu.data.size() - 3) {
        return sw::kWrongLength;
    }
    const uint16_t tag = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
    card.State().tagged[tag] = Bytes(apdu.data.begin() + 3, apdu.data.end());
    return sw::kOk;
}

}  // namespace

void RegisterVendorCommands(Card& card) {
    RegisterCipherCommands(card);
    card.Register(0x80, 0x7E, Echo);
    card.Register(0x84, 0x7C, MacChecked);
    card.Register(0x80, 0x52, TaggedData);
}

}  // namespace emucard
