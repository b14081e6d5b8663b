#pragma once

namespace emucard {

class Card;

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

}  // namespace emucard
