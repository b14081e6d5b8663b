#pragma once

#include <cstdint>

#include "card/StatusWord.h"

namespace emucard {

class Card;
struct Apdu;

// The first token model's command set, by family. Later families (card
// erase, ciphers) add their own Register functions.
void RegisterK7Commands(Card& card);
void RegisterBasicCommands(Card& card);       // GET CHALLENGE, VERIFY, CHANGE
void RegisterInfoCommands(Card& card);        // 80 FC, 80 EA, 80 E6
void RegisterFileCommands(Card& card);        // SELECT, READ and UPDATE BINARY
void RegisterManagementCommands(Card& card);  // 84 EE, EC, E0, F0, F4
void RegisterEraseCommand(Card& card);        // 84 EE alone
void RegisterSecurityEnvironment(Card& card); // 00 22 MSE SET
void RegisterKeyGeneration(Card& card);       // 00 46: RSA and SM2 keys
void RegisterPsoCommands(Card& card);         // 00 2A, 10 2D: SM2, RSA, SM3

// 00 46 P1 00 for P1 01..05 (p, q, dp, dq, qinv under MSE [84 02 id
// privateType]) and 0B, 0D (the modulus's rest and the exponent under
// [83 02 id publicType]): an RSA key loaded in parts, as the key records
// of that id hold it.
StatusWord LoadRsaKeyPart(Card& card, const Apdu& apdu, uint8_t publicType, uint8_t privateType);

}  // namespace emucard
