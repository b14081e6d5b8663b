/*
 * Handles the banking card's PIN commands: a random challenge, an encrypted PIN block masked with
 * it, then a check or replacement of the stored PIN. Verify, Change and Reset open the block
 * first; the operation then runs at once or waits in BankingConfirmation until Press gives an
 * outcome, which 80 36 reports. The retry byte lives in BankingData and the PIN in BankingSecrets.
 * Handlers and held operations capture both by reference, so both must outlive them.
 */
#include "card/BankingPinCommands.h"

#include <cstring>

#include "card/Card.h"

namespace emucard {

namespace {

constexpr size_t kBlockLength = 128;
constexpr size_t kChallengeLength = 8;
constexpr size_t kMaxChallenge = 8;
constexpr uint8_t kPinRecordType = 0x0B;
constexpr uint8_t kUserPinRef = 0x11;
constexpr size_t kNameLength = 16;
constexpr uint16_t kTokenTimeout = 0x6F87;

// The PIN data of a cryptogram: decrypted with the device key, the
// 00 01 FF..FF 00 form checked, unmasked with the last challenge.
std::optional<SecureBytes> OpenPinBlock(Card& card, BankingSecrets& secrets, const Apdu& apdu, StatusWord* fail) {
    *fail = sw::kWrongData;
    // The length is checked before the challenge is taken, so a block of the wrong size does not
    // touch the challenge.
    if (apdu.data.size() != kBlockLength) {
        *fail = sw::kWrongLength;
        return std::nullopt;
    }
    const auto challenge = card.Security().TakeChallenge();
    if (!challenge) {
        *fail = sw::kConditionsNotSatisfied;
        return std::nullopt;
    }
    // From here on a failure leaves kWrongData in place, so a missing decrypt function, a failed
    // decryption and a malformed block give the same status word.
    const auto block = secrets.deviceDecrypt ? secrets.deviceDecrypt(apdu.data) : std::nullopt;
    if (!block || block->size() != kBlockLength || (*block)[0] != 0x00 || (*block)[1] != 0x01) {
        return std::nullopt;
    }
    size_t at = 2;
    while (at < kBlockLength && (*block)[at] == 0xFF) {
        ++at;
    }
    // The end test must come first: a block of FF up to the last byte leaves at equal to 128,
    // outside the block.
    if (at == kBlockLength || (*block)[at] != 0x00) {
        return std::nullopt;
    }
    // A separator at index 119 leaves the 8 bytes 120 to 127; one at index 127 leaves empty data.
    SecureBytes data(block->begin() + static_cast<std::ptrdiff_t>(at + 1), block->end());
    for (size_t i = 0; i < data.size(); ++i) {
        // The challenge repeats over longer data: data byte 9 uses challenge byte 1.
        data[i] ^= (*challenge)[i % kChallengeLength];
    }
    return data;
}

// One try of the user PIN against the retry byte.
StatusWord TryPin(Card& card, BankingData& data, BankingSecrets& secrets, std::span<const uint8_t> pin) {
    // The high nibble is the maximum and the low nibble the tries left. From 0x63, a match writes
    // 0x66 and a mismatch 0x62.
    const uint8_t maximum = data.userTries >> 4;
    uint8_t left = data.userTries & 0x0F;
    // Tested before the comparison, so even the right PIN is refused once no tries are left. It
    // also keeps the decrement below from wrapping.
    if (left == 0) {
        return sw::kPinBlocked;
    }
    // The sizes must be compared first, because this form of std::equal reads as many bytes from
    // the stored PIN as pin has.
    if (pin.size() == secrets.userPin.size() && std::equal(pin.begin(), pin.end(), secrets.userPin.begin())) {
        data.userTries = static_cast<uint8_t>(maximum << 4 | maximum);
        card.Security().SetVerified(kUserPinRef, true);
        return sw::kOk;
    }
    --left;
    data.userTries = static_cast<uint8_t>(maximum << 4 | left);
    card.Security().SetVerified(kUserPinRef, false);
    return sw::TriesLeft(left);
}

// A wrong try on the token's own keypad.
StatusWord PinErrorTry(BankingData& data) {
    // Same nibbles as in TryPin, but no PIN is compared and the verified flag stays as it was.
    const uint8_t maximum = data.userTries >> 4;
    uint8_t left = data.userTries & 0x0F;
    if (left == 0) {
        return sw::kPinBlocked;
    }
    --left;
    data.userTries = static_cast<uint8_t>(maximum << 4 | left);
    return sw::TriesLeft(left);
}

// Runs the operation now, or stores it and answers 9001 when the token wants its key pressed. A
// held operation has changed nothing yet; its own status word shows up later through 80 36.
StatusWord Held(BankingSecrets& secrets, const std::string& operation, std::function<StatusWord()> run,
                BankingData& data) {
    if (!secrets.confirm.Asks(operation)) {
        return run();
    }
    secrets.confirm.Hold(std::move(run), [&data] { return PinErrorTry(data); });
    return StatusWord{0x9001};
}

StatusWord Verify(Card& card, BankingData& data, BankingSecrets& secrets, const Apdu& apdu) {
    if (apdu.p1 != kPinRecordType || apdu.p2 != kUserPinRef) {
        return sw::kWrongP1P2;
    }
    StatusWord fail;
    auto pin = OpenPinBlock(card, secrets, apdu, &fail);
    if (!pin) {
        return fail;
    }
    // The lambda owns its copy of the PIN, since a held operation runs after this command has
    // returned.
    return Held(secrets, "verify", [&card, &data, &secrets, pin = std::move(*pin)] {
        const StatusWord result = TryPin(card, data, secrets, pin);
        // A right PIN that must first be changed still refills the tries, but loses the verified
        // flag again and answers 6400.
        if (result.IsOk() && secrets.mustChange) {
            card.Security().SetVerified(kUserPinRef, false);
            return StatusWord{0x6400};
        }
        return result;
    }, data);
}

// [old length][old][new length][new].
StatusWord Change(Card& card, BankingData& data, BankingSecrets& secrets, const Apdu& apdu) {
    if (apdu.p1 != kPinRecordType || apdu.p2 != kUserPinRef) {
        return sw::kWrongP1P2;
    }
    StatusWord fail;
    auto pins = OpenPinBlock(card, secrets, apdu, &fail);
    if (!pins) {
        return fail;
    }
    const SecureBytes& d = *pins;
    // The second test makes sure the new length byte exists before the third reads it. Lengths 6
    // and 8 need exactly 2 + 6 + 8 = 16 bytes.
    if (d.empty() || d.size() < 2u + d[0] || d.size() != 2u + d[0] + d[1 + d[0]]) {
        return sw::kWrongData;
    }
    SecureBytes oldPin(d.begin() + 1, d.begin() + 1 + d[0]);
    SecureBytes newPin(d.begin() + 2 + d[0], d.end());
    return Held(secrets, "change", [&card, &data, &secrets, oldPin = std::move(oldPin), newPin = std::move(newPin)] {
        // The old PIN goes through TryPin, so a wrong one costs a try and a blocked PIN cannot be
        // changed this way. A right one also sets the verified flag.
        const StatusWord result = TryPin(card, data, secrets, oldPin);
        if (result.IsOk()) {
            secrets.userPin = newPin;
            secrets.mustChange = false;
        }
        return result;
    }, data);
}

// The 16-byte name, 11, the PIN length, the PIN.
StatusWord Reset(Card& card, BankingData& data, BankingSecrets& secrets, const Apdu& apdu) {
    if (apdu.P1P2() != 0) {
        return sw::kWrongP1P2;
    }
    StatusWord fail;
    auto block = OpenPinBlock(card, secrets, apdu, &fail);
    if (!block) {
        return fail;
    }
    const SecureBytes& b = *block;
    // Zero-filled, so that a name shorter than 16 bytes is compared together with its 00 padding.
    uint8_t name[kNameLength] = {};
    std::memcpy(name, kBankingApplicationName, sizeof kBankingApplicationName - 1);
    // The size test comes first because memcmp and both index reads depend on it. An 8-character
    // PIN needs 16 + 2 + 8 = 26 bytes.
    if (b.size() < kNameLength + 2 || std::memcmp(b.data(), name, kNameLength) != 0 || b[kNameLength] != kUserPinRef ||
        b.size() != kNameLength + 2 + b[kNameLength + 1]) {
        return sw::kWrongData;
    }
    SecureBytes pin(b.begin() + kNameLength + 2, b.end());
    auto reset = [&data, &secrets, pin = std::move(pin)] {
        secrets.userPin = pin;
        secrets.mustChange = false;
        // Refills the tries from the maximum, which also unblocks the PIN: 0x60 becomes 0x66.
        const uint8_t maximum = data.userTries >> 4;
        data.userTries = static_cast<uint8_t>(maximum << 4 | maximum);
        return sw::kOk;
    };
    // The configured answer alone decides here, not confirm.Asks. Any word other than 9000 or 9001
    // is returned as it is and the PIN stays unchanged.
    switch (secrets.resetAnswer) {
    case 0x9001:
        secrets.confirm.Hold(reset);
        return StatusWord{0x9001};
    case 0x9000:
        return reset();
    default:
        return StatusWord{secrets.resetAnswer};
    }
}

}  // namespace

// A new hold replaces an earlier one, which then never runs, and zeroes the outcome so that polls
// read 00 00 00 until Press.
void BankingConfirmation::Hold(std::function<StatusWord()> ok, std::function<StatusWord()> pinError) {
    onOk = std::move(ok);
    onPinError = std::move(pinError);
    status = 0;
    held = 0;
}

void BankingConfirmation::Forget() {
    onOk = nullptr;
    onPinError = nullptr;
    status = 0;
    held = 0;
}

bool BankingConfirmation::Press(const std::string& outcome) {
    // Both operations are taken out before either runs, so a second press finds nothing held and
    // cannot repeat one.
    auto ok = std::move(onOk);
    auto pinError = std::move(onPinError);
    onOk = nullptr;
    onPinError = nullptr;
    if (outcome == "ok") {
        status = 0x01;
        // The status byte tells which key was pressed, not success: a held verify with a wrong PIN
        // gives 01 together with TryPin's failure word.
        held = ok ? ok().value : 0x9000;
    } else if (outcome == "cancel") {
        status = 0x08;
        held = 0x6F89;
    } else if (outcome == "timeout") {
        status = 0x04;
        held = kTokenTimeout;
    } else if (outcome == "pin-error") {
        status = 0x02;
        held = pinError ? pinError().value : 0x63C0;
    } else if (outcome == "none") {
        status = 0;
        held = 0;
    } else {
        return false;
    }
    return true;
}

void RegisterBankingPinCommands(Card& card, BankingData& data, BankingSecrets& secrets) {
    // GET CHALLENGE keeps what it answered for the next PIN block.
    card.Register(0x00, 0x84, [](Card& c, const Apdu& apdu, Bytes& answer) {
        if (apdu.P1P2() != 0 || !apdu.data.empty() || apdu.le == 0 || apdu.le > kMaxChallenge) {
            return sw::kWrongLength;
        }
        answer.resize(apdu.le);
        if (!c.Random().Fill(answer)) {
            return sw::kNoPreciseDiagnosis;
        }
        // Le may be below 8: with Le 4 the last four challenge bytes stay zero.
        std::array<uint8_t, 8> challenge{};
        std::copy(answer.begin(), answer.end(), challenge.begin());
        c.Security().SetChallenge(challenge);
        return sw::kOk;
    });
    card.Register(0x84, 0x20, [&data, &secrets](Card& c, const Apdu& apdu, Bytes&) {
        return Verify(c, data, secrets, apdu);
    });
    card.Register(0x84, 0x24, [&data, &secrets](Card& c, const Apdu& apdu, Bytes&) {
        return Change(c, data, secrets, apdu);
    });
    card.Register(0x84, 0x3E, [&data, &secrets](Card& c, const Apdu& apdu, Bytes&) {
        return Reset(c, data, secrets, apdu);
    });
    card.Register(0x80, 0x36, [&secrets](Card&, const Apdu& apdu, Bytes& answer) {
        if (apdu.P1P2() != 0) {
            return sw::kWrongP1P2;
        }
        const BankingConfirmation& key = secrets.confirm;
        // The held word goes out high byte first, so a cancel reads 08 6F 89.
        answer = {key.status, static_cast<uint8_t>(key.held >> 8), static_cast<uint8_t>(key.held)};
        return sw::kOk;
    });
}

}  // namespace emucard
