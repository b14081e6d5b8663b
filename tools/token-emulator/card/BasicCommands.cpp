/*
 * Provides three basic card commands: random bytes, PIN verification and PIN change. The handlers
 * check the form of a command and hand the PIN work to PinRecords through card.Pins(). An 8-byte
 * random answer is also stored in the card's security state as the challenge.
 */
#include <array>

#include "card/Card.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

constexpr size_t kChallengeLength = 8;
constexpr size_t kMaxRandom = 256;

// 00 84 00 00 Le: Le random bytes; an 8-byte answer is the challenge of the
// next protected command.
StatusWord GetChallenge(Card& card, const Apdu& apdu, Bytes& answer) {
    if (apdu.P1P2() != 0 || !apdu.data.empty()) {
        return sw::kWrongP1P2;
    }
    // Dropped before Le is checked, so a refused length, a failed fill or an answer of another
    // size does not leave an older challenge in use.
    card.Security().DropChallenge();
    if (apdu.le == 0 || apdu.le > kMaxRandom) {
        return sw::kWrongLength;
    }
    answer.assign(apdu.le, 0);
    if (!card.Random().Fill(answer)) {
        return sw::kNoPreciseDiagnosis;
    }
    if (apdu.le == kChallengeLength) {
        std::array<uint8_t, kChallengeLength> challenge{};
        std::copy(answer.begin(), answer.end(), challenge.begin());
        card.Security().SetChallenge(challenge);
    }
    return sw::kOk;
}

// 00 20 00 ref Lc value.
StatusWord Verify(Card& card, const Apdu& apdu, Bytes&) {
    if (apdu.p1 != 0) {
        return sw::kWrongP1P2;
    }
    if (apdu.data.empty()) {
        return sw::kWrongLength;
    }
    return card.Pins().Verify(apdu.p2, apdu.data);
}

// 00 24 00 ref 20 old-digest new-digest.
StatusWord ChangeReferenceData(Card& card, const Apdu& apdu, Bytes&) {
    if (apdu.p1 != 0) {
        return sw::kWrongP1P2;
    }
    constexpr size_t kDigest = PinRecords::kDigestLength;
    if (apdu.data.size() != 2 * kDigest) {
        return sw::kWrongLength;
    }
    const std::span<const uint8_t> data(apdu.data);
    return card.Pins().Change(apdu.p2, data.first(kDigest), data.subspan(kDigest));
}

}  // namespace

// The card keeps one handler for each CLA and INS pair, so a later registration of the same pair
// replaces the one made here.
void RegisterBasicCommands(Card& card) {
    card.Register(0x00, 0x84, GetChallenge);
    card.Register(0x00, 0x20, Verify);
    card.Register(0x00, 0x24, ChangeReferenceData);
}

}  // namespace emucard
