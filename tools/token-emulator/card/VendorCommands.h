#pragma once

#include <cstdint>

namespace emucard {

class Card;

// The emulator's test key of the MAC-checked raw command (84 7C): 16
// bytes, 00 01 .. 0F. Not a key of any deployed card.
inline constexpr uint8_t kRawTestKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                            0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// Commands both card models carry: the on-card cipher stand-ins (INS 40,
// 42 with CLA 00 and C0), the tagged value (80 52 4D 6B) and two targets
// for a client's raw commands: 80 7E answers its data, 84 7C checks its MAC
// (mode 1) or decrypts and checks it (mode 2) under kRawTestKey, 6988 on a
// bad MAC.
void RegisterCipherCommands(Card& card);
void RegisterVendorCommands(Card& card);

}  // namespace emucard
