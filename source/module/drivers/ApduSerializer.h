#pragma once

#include <cstdint>

#include "drivers/CApduCommand.h"
#include "drivers/StatusWords.h"
#include "pkcs11/varnex_pkcs11.h"

// Secure-messaging modes of a command.
enum SecureMessagingMode : uint8_t {
    kSmPlain = 0,
    kSmMac = 1,           // 4-byte MAC appended
    kSmEncrypted = 2,     // data encrypted, then MACed
    kSmEncryptedLong = 3, // as 2 with a three-byte length; banking drivers only
};

inline constexpr uint64_t kCardChallengeLength = 8;

// Turns a command into its bytes on the wire, protected by mode under key
// (8 bytes: single DES; 16 bytes: two-key triple DES) with the card's
// challenge as the MAC's initial value. The output is zeroed to its
// capacity (*length on entry) first; *length is the byte count on return.
// CKR_ARGUMENTS_BAD, with nothing usable written, for a mode the family
// does not know, a key length other than 8 or 16 in a protected mode (mode
// 3 needs 16), a length field that would pass its one byte in modes 1 and 2,
// or a command that does not fit the output.
CK_RV SerializeApdu(DriverFamily family, const CApduCommand &command, uint8_t *out, uint64_t *length,
                    const uint8_t *key, uint8_t keyLength, const uint8_t challenge[8], uint8_t mode);
