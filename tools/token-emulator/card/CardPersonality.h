#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "card/EmulatorKeys.h"
#include "card/SecureBytes.h"

namespace emucard {

class Card;

// Switchable card behaviours; all off by default.
struct CardOptions {
    // Answers with more data than this are split with 61xx (0 = never).
    size_t splitAnswersAbove = 0;
    // The version command answers 6C16 unless asked with Le 0x16.
    bool versionWrongLength = false;
    // SELECT by fid searches the whole tree.
    bool lenientSelect = false;
    // READ and UPDATE BINARY of the private object file (A003) answer 6982
    // until the user PIN (reference 00) is verified.
    bool privateFileNeedsLogin = false;
    // The on-card ciphers answer 9090: the token has neither.
    bool ciphersAbsent = false;
    // The banking key-record write answers 9001 (stored, confirm later).
    bool recordWrite9001 = false;
};

// What one token model answers: fixed identity bytes, the keys it knows
// before initialisation and its options.
struct CardPersonality {
    std::string model;
    Bytes atr;
    std::array<uint8_t, 8> serial{};
    std::array<uint8_t, 22> version{};
    std::array<uint8_t, 5> information{};
    std::array<uint8_t, 4> configWord{};
    EmulatorKeys keys;
    CardOptions options;
    // Mode 2 cryptograms in the banking token's form (data first).
    bool dataFirstCryptogram = false;
    // Adds the model's commands to the card's dispatcher.
    void (*registerCommands)(Card& card) = nullptr;

    // The first token model (control-pipe token).
    static CardPersonality K7();
};

}  // namespace emucard
