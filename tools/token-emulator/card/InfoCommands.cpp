#include "card/Card.h"
#include "card/CardKeys.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

constexpr uint8_t kTypeRsaPrivate = 0x22;
constexpr uint8_t kTypeRsaPublic = 0x2A;
constexpr uint8_t kTypeSm2Public = 0x1B;
constexpr size_t kVersionShort = 0x11;
constexpr size_t kVersionLong = 0x16;

// 80 FC 02 00: configuration word; 03 00: version; 04 ref: PIN tries byte.
StatusWord GetCardData(Card& card, const Apdu& apdu, Bytes& answer) {
    switch (apdu.p1) {
    case 0x02:
        if (apdu.p2 != 0) {
            return sw::kWrongP1P2;
        }
        return Card::AnswerWithLe(apdu, card.State().configWord, answer);
    case 0x03: {
        if (apdu.p2 != 0) {
            return sw::kWrongP1P2;
        }
        if (card.Options().versionWrongLength && apdu.le != kVersionLong) {
            return sw::WrongLe(kVersionLong);
        }
        const auto& version = card.Personality().version;
        const size_t length = apdu.le == kVersionShort ? kVersionShort : version.size();
        return Card::AnswerWithLe(apdu, std::span<const uint8_t>(version).first(length), answer);
    }
    case 0x04: {
        uint8_t tries = 0;
        const StatusWord status = card.Pins().TriesByte(apdu.p2, tries);
        if (status.IsOk()) {
            answer.assign(1, tries);
        }
        return status;
    }
    default:
        return sw::kWrongP1P2;
    }
}

// 80 EA 00 00: serial; 80 EA 00 02: information.
StatusWord GetIdentity(Card& card, const Apdu& apdu, Bytes& answer) {
    if (apdu.p1 != 0) {
        return sw::kWrongP1P2;
    }
    if (apdu.p2 == 0x00) {
        return Card::AnswerWithLe(apdu, card.State().serial, answer);
    }
    if (apdu.p2 == 0x02) {
        return Card::AnswerWithLe(apdu, card.Personality().information, answer);
    }
    return sw::kWrongP1P2;
}

// 80 E6 2A id: the RSA public key (or the probe of a container);
// 80 E6 1B id: SM2 point X || Y.
StatusWord ReadPublicKey(Card& card, const Apdu& apdu, Bytes& answer) {
    const KeyRecords& keys = card.State().keys;
    if (apdu.p1 == kTypeRsaPublic) {
        if (const auto key = FindRsaPublic(keys, apdu.p2)) {
            answer = RsaPublicAnswer(*key);
            return sw::kOk;
        }
        // A container with its header records but no key still answers
        // the probe of the container count, with nothing.
        const bool present = keys.Find(kTypeRsaPublic, apdu.p2) != nullptr ||
                             keys.Find(kTypeRsaPrivate, apdu.p2) != nullptr;
        return present ? sw::kOk : sw::kReferenceNotFound;
    }
    if (apdu.p1 == kTypeSm2Public) {
        // Record as imported: len 0F 00 51 82 00 41 04 X Y.
        constexpr size_t kPointAt = 8;
        constexpr size_t kPointLength = 64;
        const KeyRecord* record = keys.Find(kTypeSm2Public, apdu.p2);
        if (record == nullptr || record->value.size() < kPointAt + kPointLength || record->value[kPointAt - 1] != 0x04) {
            return sw::kReferenceNotFound;
        }
        answer.assign(record->value.begin() + kPointAt, record->value.begin() + kPointAt + kPointLength);
        return sw::kOk;
    }
    return sw::kWrongP1P2;
}

}  // namespace

void RegisterInfoCommands(Card& card) {
    card.Register(0x80, 0xFC, GetCardData);
    card.Register(0x80, 0xEA, GetIdentity);
    card.Register(0x80, 0xE6, ReadPublicKey);
}

}  // namespace emucard
