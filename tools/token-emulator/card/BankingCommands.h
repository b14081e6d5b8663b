#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "card/SecureBytes.h"
#include "card/StatusWord.h"

namespace emucard {

class Card;

// The name of the banking application's DF, equal to the module's.
inline constexpr char kBankingApplicationName[] = "CORVALENT-QXPK";

// What the banking card's commands read beyond the card's own state.
struct BankingData {
    // The card code of 80 FC 02 00 04; a test may shorten the answer.
    Bytes cardCode{0x00, 0x14, 0x00, 0x00};
    // The user PIN's retry byte: maximum tries high nibble, left low.
    uint8_t userTries = 0x55;
    // 80 E6 2F 01: the device key as the card hands it out.
    Bytes deviceKeyBlob;
    // 00 47 47 4B 80: the device-authentication proof of this power-on.
    std::function<StatusWord(Bytes& answer)> handshake;
};

// The banking token's commands (GET CHALLENGE, SELECT, READ and UPDATE
// BINARY, 80 FC, 80 FF, 80 EA, 80 E6, the handshake, the erase 84 EE under
// the MAC key, and the vendor commands of VendorCommands.h). Everything else is
// answered 6D00 by the dispatcher.
void RegisterBankingCommands(Card& card, BankingData& data);

// MF, the application DF and its three store files, as a card is issued.
void PersonaliseBankingCard(Card& card, uint16_t publicSize, uint16_t privateSize);

}  // namespace emucard
