#include "card/Card.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

constexpr uint16_t kKeyFileFid = 0xFFFD;
constexpr uint8_t kRecordPin = 0x0B;

// The key that checks CREATE DF/EF and key-file records: the one the MF
// (or the DF) received at CREATE, or the emulator's setting without one.
std::span<const uint8_t> TransportKey(Card& card) {
    const SecureBytes* key = card.State().files.TransportKey();
    return key != nullptr ? std::span<const uint8_t>(*key) : std::span<const uint8_t>(card.Personality().keys.transportKey);
}

// The key of 84 F4: key record 00 (or its copy 0A) once initialised.
std::span<const uint8_t> SecureMessagingKey(Card& card) {
    const KeyRecords& keys = card.State().keys;
    for (const auto& [type, id] : {std::pair{KeyRecords::kTypeSmKey, uint8_t{0x00}},
                                   std::pair{KeyRecords::kTypeSmKeyCopy, uint8_t{0x0A}}}) {
        const KeyRecord* record = keys.Find(type, id);
        if (record != nullptr && record->value.size() == 16) {
            return record->value;
        }
    }
    return card.Personality().keys.smKey;
}

StatusWord CheckMac(Card& card, const Apdu& apdu, std::span<const uint8_t> key, SecureBytes& payload) {
    const auto challenge = card.Security().TakeChallenge();
    return card.Sm().CheckMac(apdu, key, challenge, payload);
}

// 84 EE 00 00 06 3F 00 MAC: erase the whole file system and its keys.
StatusWord Erase(Card& card, const Apdu& apdu, Bytes&) {
    SecureBytes payload;
    const StatusWord checked = CheckMac(card, apdu, card.Personality().keys.macKey, payload);
    if (!checked.IsOk()) {
        return checked;
    }
    if (apdu.P1P2() != 0) {
        return sw::kWrongP1P2;
    }
    if (payload.size() != 2 || payload[0] != 0x3F || payload[1] != 0x00) {
        return sw::kWrongData;
    }
    card.State().files.Erase();
    card.State().keys.Clear();
    card.State().tagged.clear();
    card.Security().ClearVerified();
    return sw::kOk;
}

// 84 EC 02 00 08 word MAC.
StatusWord WriteConfigWord(Card& card, const Apdu& apdu, Bytes&) {
    SecureBytes payload;
    const StatusWord checked = CheckMac(card, apdu, card.Personality().keys.macKey, payload);
    if (!checked.IsOk()) {
        return checked;
    }
    if (apdu.P1P2() != 0x0200) {
        return sw::kWrongP1P2;
    }
    if (payload.size() != card.State().configWord.size()) {
        return sw::kWrongLength;
    }
    std::copy(payload.begin(), payload.end(), card.State().configWord.begin());
    return sw::kOk;
}

// 84 E0 00 00: MF (MAC key); 84 E0 01 00: DF, 84 E0 02 00: EF (transport key).
StatusWord Create(Card& card, const Apdu& apdu, Bytes&) {
    if (apdu.p2 != 0 || apdu.p1 > 0x02) {
        card.Security().DropChallenge();
        return sw::kWrongP1P2;
    }
    const auto key = apdu.p1 == 0x00 ? std::span<const uint8_t>(card.Personality().keys.macKey) : TransportKey(card);
    SecureBytes payload;
    const StatusWord checked = CheckMac(card, apdu, key, payload);
    if (!checked.IsOk()) {
        return checked;
    }
    FileSystem& files = card.State().files;
    switch (apdu.p1) {
    case 0x00:
        return files.CreateMf(payload);
    case 0x01:
        return files.CreateDf(payload);
    default:
        return files.CreateEf(payload);
    }
}

// 84 F0 00 id Lc header(9) value MAC: a record of the current DF's key file.
StatusWord WriteKeyFileRecord(Card& card, const Apdu& apdu, Bytes&) {
    SecureBytes payload;
    const StatusWord checked = CheckMac(card, apdu, TransportKey(card), payload);
    if (!checked.IsOk()) {
        return checked;
    }
    if (apdu.p1 != 0) {
        return sw::kWrongP1P2;
    }
    const CardFile* df = card.State().files.CurrentDf();
    if (df == nullptr || df->Child(kKeyFileFid) == nullptr) {
        return sw::kFileNotFound;
    }
    return card.State().keys.WriteFromFileRecord(apdu.p2, payload);
}

// 84 F4 P1 P2 L crypt MAC: a key record in mode 2. P1 0B is a PIN record
// (tries byte, 00, digest) for reference P2; other P1 values are key types.
StatusWord WriteKeyRecord(Card& card, const Apdu& apdu, Bytes&) {
    const auto challenge = card.Security().TakeChallenge();
    SecureBytes plain;
    const StatusWord checked = card.Sm().Decrypt(apdu, SecureMessagingKey(card), challenge, plain);
    if (!checked.IsOk()) {
        return checked;
    }
    if (card.State().files.Empty()) {
        return sw::kFileNotFound;
    }
    if (apdu.p1 == kRecordPin) {
        return card.Pins().Replace(apdu.p2, plain);
    }
    Bytes header(KeyRecords::kHeaderLength, 0);
    header[2] = apdu.p1;
    return card.State().keys.Put(apdu.p1, apdu.p2, std::move(header), std::move(plain));
}

}  // namespace

void RegisterEraseCommand(Card& card) { card.Register(0x84, 0xEE, Erase); }

void RegisterManagementCommands(Card& card) {
    RegisterEraseCommand(card);
    card.Register(0x84, 0xEC, WriteConfigWord);
    card.Register(0x84, 0xE0, Create);
    card.Register(0x84, 0xF0, WriteKeyFileRecord);
    card.Register(0x84, 0xF4, WriteKeyRecord);
}

}  // namespace emucard
