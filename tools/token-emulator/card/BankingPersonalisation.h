#pragma once

#include <cstdint>
#include <string>

#include "card/SecureBytes.h"

namespace emucard {

class Card;
struct BankingData;
struct BankingSecrets;

// What a banking card is handed out with: a store made and a user PIN
// set. The card has no SO PIN.
struct BankingPersonalisation {
    std::string label;       // cut to 32 characters
    SecureBytes userPin;     // 4 to 16 characters
    uint8_t userTries = 0;   // 1 to 15
    uint8_t rsaKeyFiles = 0; // key containers the store announces
    uint8_t sm2KeyFiles = 0;
};

// Makes the card a banking token as the bank hands it out: issued afresh
// (the application and its store files, no keys), the index holding a
// fresh store header and empty directories, the user PIN with full tries.
// The device key and card code stay. False, with the card unchanged, for
// values out of range.
bool PersonaliseBanking(Card& card, BankingData& data, BankingSecrets& secrets, const BankingPersonalisation& values,
                        std::string* error);

}  // namespace emucard
