#pragma once

#include <cstdint>
#include <string>

#include "card/SecureBytes.h"

namespace emucard {

class Card;

// What a personalised first-model card is made with: the values a host
// hands to its card initialisation.
struct K7Personalisation {
    std::string label;       // cut to 32 characters
    SecureBytes soPin;       // 4 to 16 characters
    SecureBytes userPin;     // 4 to 16 characters
    uint8_t soTries = 0;     // 1 to 15
    uint8_t userTries = 0;   // 1 to 15
    uint8_t rsaKeyFiles = 0; // key containers, 0 to 9
    uint8_t sm2KeyFiles = 0;
    uint16_t publicZone = 0;  // bytes of the public data file, at least 1
    uint16_t privateZone = 0; // bytes of the private data file, at least 1
};

// Builds on the card, with the card's own code, what the host's card
// initialisation leaves on a first-model token: the master file and its
// ATR file, the application directory with its key file, key records and
// PIN records, and the object store's three files, the index holding a
// fresh store header and empty directories. The card's earlier file
// system and keys are gone; its serial, ATR and configuration word stay
// (the last set to the card code). False, with the card unchanged, for
// values out of range.
bool PersonaliseK7(Card& card, const K7Personalisation& values, std::string* error);

// Sets the user (ref 00) or SO (ref 01) PIN as a host's PIN change would
// leave it, digest made by the card, tries as they are. For tests of a PIN
// changed behind a host's back. False for a missing record or a PIN of the
// wrong length.
bool SetK7Pin(Card& card, uint8_t ref, const SecureBytes& pin);

}  // namespace emucard
