#include "card/Card.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

bool Within(const CardFile* file, const CardFile* df) {
    for (; file != nullptr; file = file->parent) {
        if (file == df) {
            return true;
        }
    }
    return false;
}

StatusWord SelectIn(Card& card, const Apdu& apdu, Bytes& answer) {
    FileSystem& files = card.State().files;
    if (apdu.P1P2() == 0x0400) {
        return files.SelectByName(apdu.data);
    }
    if (apdu.P1P2() == 0x0000) {
        if (apdu.data.size() != 2) {
            return sw::kWrongLength;
        }
        const uint16_t fid = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
        return files.SelectByFid(fid, card.Options().lenientSelect, answer);
    }
    return sw::kWrongP1P2;
}

// 00 A4 04 00 Lc name: DF by name, no answer data.
// 00 A4 00 00 02 fid: by file id, 8 FCI bytes.
// A select that leaves the current DF (to its parent, the MF or another
// branch) ends what was verified in it, as the card does; going down into
// a DF, or selecting within it, keeps it.
StatusWord Select(Card& card, const Apdu& apdu, Bytes& answer) {
    const CardFile* before = card.State().files.CurrentDf();
    const StatusWord status = SelectIn(card, apdu, answer);
    if (status.IsOk() && !Within(card.State().files.CurrentDf(), before)) {
        card.Security().ClearVerified();
    }
    return status;
}

constexpr uint16_t kPrivateFile = 0xA003;
constexpr uint8_t kUserPinRef = 0x00;

// The switchable rule that keeps the private object file shut before a login.
bool PrivateFileShut(Card& card) {
    const CardFile* ef = card.State().files.CurrentEf();
    return card.Options().privateFileNeedsLogin && ef != nullptr && ef->fid == kPrivateFile &&
           !card.Security().IsVerified(kUserPinRef);
}

// 80 B0 P1 P2 Le: Le bytes at offset P1P2 of the current EF (Le 0: to the end).
StatusWord ReadBinary(Card& card, const Apdu& apdu, Bytes& answer) {
    if (!apdu.data.empty()) {
        return sw::kWrongLength;
    }
    const FileSystem& files = card.State().files;
    if (files.CurrentEf() == nullptr) {
        return sw::kNoCurrentEf;
    }
    if (PrivateFileShut(card)) {
        return sw::kSecurityNotSatisfied;
    }
    const size_t offset = apdu.P1P2();
    const size_t size = files.CurrentEf()->content.size();
    const size_t length = apdu.le != 0 ? apdu.le : (offset < size ? size - offset : 1);
    return files.Read(offset, length, answer);
}

// 80 D6 P1 P2 Lc data (one- or three-byte Lc).
StatusWord UpdateBinary(Card& card, const Apdu& apdu, Bytes&) {
    if (apdu.data.empty() || apdu.hasLe) {
        return sw::kWrongLength;
    }
    if (PrivateFileShut(card)) {
        return sw::kSecurityNotSatisfied;
    }
    return card.State().files.Update(apdu.P1P2(), apdu.data);
}

}  // namespace

void RegisterFileCommands(Card& card) {
    card.Register(0x00, 0xA4, Select);
    card.Register(0x80, 0xB0, ReadBinary);
    card.Register(0x80, 0xD6, UpdateBinary);
}

}  // namespace emucard
