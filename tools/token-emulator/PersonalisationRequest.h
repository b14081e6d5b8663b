#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/SecureBytes.h"

// The values of "plug --personalised", as the command line hands them to
// the server: after the plug words, "personalised" and six words (label,
// SO PIN and user PIN in hexadecimal, "-" for an empty label; then
// SO,USER tries, RSA,SM2 key files, PUBLIC,PRIVATE zone bytes).
struct PersonalisationRequest {
    std::string label;
    emucard::SecureBytes soPin;
    emucard::SecureBytes userPin;
    unsigned soTries = 0;
    unsigned userTries = 0;
    unsigned rsaKeyFiles = 0;
    unsigned sm2KeyFiles = 0;
    unsigned publicZone = 0;
    unsigned privateZone = 0;

    // The settings' test values, which each option replaces.
    static PersonalisationRequest Defaults();

    std::string Encode() const;
    // False when the words are not six valid fields.
    bool Decode(const std::vector<std::string> &words);
};

// A decimal number of at most 65535.
bool ParseNumber(const std::string &text, unsigned *out);
// "A,B" of two decimal numbers, each at most 65535.
bool ParsePair(const std::string &text, unsigned *first, unsigned *second);
