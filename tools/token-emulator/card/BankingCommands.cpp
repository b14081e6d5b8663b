/*
 * Installs the command handlers of the banking card and lays out its file system. A handler gets
 * the parsed command, fills the answer and returns the status word, reading the card's state and,
 * for some commands, the BankingData that the caller keeps. An 8-byte challenge from GetChallenge
 * is stored in the card's security state, where WriteKeyRecord takes it to decrypt a key record.
 * WriteKeyRecord also refuses a card without files, which PersonaliseBankingCard creates.
 */
#include "card/BankingCommands.h"

#include <cstring>

#include "card/Card.h"
#include "card/K7Commands.h"
#include "card/VendorCommands.h"

namespace emucard {

namespace {

constexpr size_t kMaxChallenge = 8;
constexpr size_t kRecordLength = 0x20;
constexpr size_t kRecordSerialAt = 16;
constexpr uint8_t kUserPinRef = 0x11;
constexpr uint8_t kPinRecordType = 0x0B;
constexpr uint16_t kIndexSize = 474;

// 17 bytes of identity, then the status word.
const Bytes kIdentity = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x65,
                         0x46, 0x53, 0x05, 0x30, 0x06, 0x71, 0xDF, 0x00};
const Bytes kInformation = {0x01, 0x00, 0x00, 0x80, 0x23};

// Gives 41 bytes: 9 of header, the name zero-padded to 16, and 16 zeros. The copy has no bound of
// its own, so name must have at most 16 characters; the two used below have 14.
Bytes DfDescriptor(uint16_t fid, const char* name) {
    Bytes d = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid), 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    uint8_t field[16] = {};
    std::memcpy(field, name, std::strlen(name));
    d.insert(d.end(), field, field + 16);
    d.insert(d.end(), 16, 0x00);
    return d;
}

// The size goes in high byte first: 474 becomes 01 DA.
Bytes EfDescriptor(uint16_t fid, uint16_t size) {
    return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size), 0x00, 0x00};
}

StatusWord GetChallenge(Card& card, const Apdu& apdu, Bytes& answer) {
    // An absent Le leaves le at 0, so it is refused here like an explicit zero.
    if (apdu.P1P2() != 0 || !apdu.data.empty() || apdu.le == 0 || apdu.le > kMaxChallenge) {
        return sw::kWrongLength;
    }
    // Dropped before the new bytes are drawn, so a shorter request or a failed draw leaves no
    // earlier challenge to build a MAC on.
    card.Security().DropChallenge();
    answer.resize(apdu.le);
    if (!card.Random().Fill(answer)) {
        return sw::kNoPreciseDiagnosis;
    }
    // An 8-byte challenge starts the MAC of the next protected command.
    if (answer.size() == kMaxChallenge) {
        std::array<uint8_t, kMaxChallenge> challenge{};
        std::copy(answer.begin(), answer.end(), challenge.begin());
        card.Security().SetChallenge(challenge);
    }
    return sw::kOk;
}

StatusWord Information(Card& card, BankingData& data, const Apdu& apdu, Bytes& answer) {
    switch (apdu.p1) {
    case 0x02: {
        // Le picks the answer: 32 asks for the whole record, another value for the card code
        // alone.
        if (apdu.le != kRecordLength) {
            return Card::AnswerWithLe(apdu, data.cardCode, answer);
        }
        // The card record: the card code, then the serial as 16 hex digits.
        Bytes record(kRecordLength, 0x00);
        std::copy(data.cardCode.begin(), data.cardCode.begin() + std::min<size_t>(4, data.cardCode.size()),
                  record.begin());
        static const char kHex[] = "0123456789ABCDEF";
        for (size_t i = 0; i < 8; ++i) {
            // Serial byte 3A becomes the characters 3 and A; the last pair lands on offsets 30 and
            // 31, the end of the record.
            record[kRecordSerialAt + 2 * i] = static_cast<uint8_t>(kHex[card.State().serial[i] >> 4]);
            record[kRecordSerialAt + 2 * i + 1] = static_cast<uint8_t>(kHex[card.State().serial[i] & 0x0F]);
        }
        answer = record;
        return sw::kOk;
    }
    case 0x03:
        return Card::AnswerWithLe(apdu, kIdentity, answer);
    case 0x04:
        if (apdu.data.size() != 2 || apdu.data[1] != kPinRecordType) {
            return sw::kWrongData;
        }
        if (apdu.data[0] != kUserPinRef) {
            return sw::kReferenceNotFound;
        }
        answer = {data.userTries};
        return sw::kOk;
    default:
        return sw::kWrongP1P2;
    }
}

StatusWord Serial(Card& card, const Apdu& apdu, Bytes& answer) {
    if (apdu.p1 != 0) {
        return sw::kWrongP1P2;
    }
    if (apdu.p2 == 0x00) {
        return Card::AnswerWithLe(apdu, card.State().serial, answer);
    }
    if (apdu.p2 == 0x02) {
        return Card::AnswerWithLe(apdu, kInformation, answer);
    }
    return sw::kWrongP1P2;
}

// 84 F4 P1 P2 L crypt MAC (mode 2, data-first form), or 00 L2 crypt MAC
// for records past 256 bytes (mode 3), under the secure-messaging key: a
// key record of type P1 and id P2.
StatusWord WriteKeyRecord(Card& card, const Apdu& apdu, Bytes&) {
    const auto challenge = card.Security().TakeChallenge();
    SecureBytes plain;
    const auto& key = card.Personality().keys.smKey;
    const StatusWord checked = apdu.extendedLc ? card.Sm().DecryptLong(apdu, key, challenge, plain)
                                               : card.Sm().DecryptDataFirst(apdu, key, challenge, plain);
    if (!checked.IsOk()) {
        return checked;
    }
    // Tested after decryption, so a command that fails to decrypt is reported ahead of an empty
    // file system.
    if (card.State().files.Empty()) {
        return sw::kFileNotFound;
    }
    // Byte 2 repeats the record type; the other header bytes stay zero.
    Bytes header(KeyRecords::kHeaderLength, 0);
    header[2] = apdu.p1;
    const StatusWord stored = card.State().keys.Put(apdu.p1, apdu.p2, std::move(header), std::move(plain));
    // The option turns only a success into 9001; errors pass unchanged.
    return stored.IsOk() && card.Options().recordWrite9001 ? StatusWord{0x9001} : stored;
}

}  // namespace

// The lambdas hold data by reference, so it must live as long as the card can run commands, and
// changes the caller makes to it show in the next answer.
void RegisterBankingCommands(Card& card, BankingData& data) {
    RegisterFileCommands(card);
    RegisterEraseCommand(card);
    RegisterVendorCommands(card);
    card.Register(0x84, 0xF4, WriteKeyRecord);
    card.Register(0x00, 0x84, GetChallenge);
    card.Register(0x80, 0xFC, [&data](Card& c, const Apdu& apdu, Bytes& answer) {
        return Information(c, data, apdu, answer);
    });
    card.Register(0x80, 0xFF, [](Card&, const Apdu& apdu, Bytes&) {
        return apdu.P1P2() == 0xFFFF ? sw::kOk : sw::kWrongP1P2;
    });
    card.Register(0x80, 0xEA, Serial);
    card.Register(0x80, 0xE6, [&data](Card&, const Apdu& apdu, Bytes& answer) {
        if (apdu.p1 != 0x2F || apdu.p2 != 0x01 || data.deviceKeyBlob.empty()) {
            return sw::kWrongP1P2;
        }
        return Card::AnswerWithLe(apdu, data.deviceKeyBlob, answer);
    });
    card.Register(0x00, 0x47, [&data](Card&, const Apdu& apdu, Bytes& answer) {
        // An empty std::function throws when called, hence the test.
        if (apdu.P1P2() != 0x474B || !data.handshake) {
            return sw::kWrongP1P2;
        }
        return data.handshake(answer);
    });
}

// Touches only the file system; keys and the PIN's retry byte stay. The create calls name no
// parent, so their order carries the tree: MF, then the DF, then its files.
void PersonaliseBankingCard(Card& card, uint16_t publicSize, uint16_t privateSize) {
    FileSystem& files = card.State().files;
    files.Erase();
    files.CreateMf(DfDescriptor(FileSystem::kMfFid, "1PAY.SYS.DDF01"));
    files.CreateDf(DfDescriptor(0x2001, kBankingApplicationName));
    files.CreateEf(EfDescriptor(0xA001, kIndexSize));
    files.CreateEf(EfDescriptor(0xA002, publicSize));
    files.CreateEf(EfDescriptor(0xA003, privateSize));
    files.Reset();
}

}  // namespace emucard
