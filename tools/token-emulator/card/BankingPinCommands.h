#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "card/BankingCommands.h"
#include "card/SecureBytes.h"
#include "card/StatusWord.h"

namespace emucard {

class Card;

// The token's OK key. A command the token wants confirmed answers 9001 and
// holds its operation; the key runs it (OK), drops it (cancel, time-out)
// or counts a wrong try (PIN error). 80 36 reads the outcome until the
// next command that is not a poll.
struct BankingConfirmation {
    // Operations that ask for the key: verify, change, reset, sign, decipher.
    std::set<std::string> operations;
    std::function<StatusWord()> onOk;
    std::function<StatusWord()> onPinError;
    uint8_t status = 0;  // bit 0 OK, 1 PIN error, 2 time-out, 3 cancel
    uint16_t held = 0;   // the word of the confirmed operation

    bool Asks(const std::string& operation) const { return operations.count(operation) != 0; }
    void Hold(std::function<StatusWord()> ok, std::function<StatusWord()> pinError = {});
    // ok, cancel, timeout, pin-error, none.
    bool Press(const std::string& outcome);
    void Forget();
};

// What the banking card's PIN and key commands keep beyond the card.
struct BankingSecrets {
    SecureBytes userPin;
    bool mustChange = false;
    // 84 3E: 9000, 9001 (confirm on the key), 6F89 or 6F87.
    uint16_t resetAnswer = 0x9000;
    // Raw RSA with the device key's private half; nullopt on failure.
    std::function<std::optional<SecureBytes>(std::span<const uint8_t>)> deviceDecrypt;
    BankingConfirmation confirm;
    // A signature waiting for 80 38, a decipherment waiting for 80 5E.
    std::optional<Bytes> heldSignature;
    std::optional<SecureBytes> heldDecipher;
    // The last text chain: K||V as sent and the Base64-decoded value.
    Bytes lastText;
    Bytes lastDecodedValue;
};

// 84 20 / 84 24 (verify, change), 84 3E (application reset), 80 36 (key
// status) and the GET CHALLENGE they unmask with.
void RegisterBankingPinCommands(Card& card, BankingData& data, BankingSecrets& secrets);
// MSE, 00 46, 80 E6, 00 2A, 80 38, 80 5E of the banking card's keys.
void RegisterBankingKeyCommands(Card& card, BankingData& data, BankingSecrets& secrets);

}  // namespace emucard
