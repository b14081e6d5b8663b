#pragma once

#include <cstdint>

#include "drivers/CApduCommand.h"
#include "pkcs11/varnex_pkcs11.h"

// Reads a client's command bytes: CLA INS P1 P2, then optionally a length
// byte (or the three-byte form 00 hi lo), the data, and 0 to 3 trailing
// bytes taken big-endian as Le. A five-byte command must end in 00 (a short
// command with only an Le is written CLA INS P1 P2 00 Le). CKR_ARGUMENTS_BAD
// for anything else, with the command left cleared.
CK_RV ParseRawApdu(const uint8_t *bytes, uint64_t length, CApduCommand *command);
