#pragma once

#include <cstdint>
#include <functional>

#include "drivers/MechanismRow.h"
#include "drivers/StatusWords.h"
#include "pkcs11/varnex_pkcs11.h"

class CTokenBase;
class SecureBuffer;

// The two block ciphers that run only on the token. Each command carries
// the key and then whole 16-byte blocks; CLA 00 is ECB, C0 is CBC from a
// zero starting value within the one command.
struct OnCardCipherProfile {
    DriverFamily family;
    uint32_t timeoutMs;
};

inline constexpr uint64_t kCipherBlock = 16;
inline constexpr uint64_t kSsf33KeyLength = 16;
inline constexpr uint64_t kScb2KeyLength = 32;
inline constexpr uint8_t kSsf33Ins = 0x40;
inline constexpr uint8_t kScb2Ins = 0x42;
// A key carried in the command rather than kept on the card.
inline constexpr uint8_t kCarriedKeyId = 0xFF;

// The rows a present cipher adds to a driver's mechanism table.
extern const MechanismRow kSsf33Rows[4];
extern const MechanismRow kScb2Rows[4];

// 00 40 / 00 42 with Le 01: CKR_OK when the card answers exactly 00 and
// 9000; a transport failure CKR_DEVICE_ERROR; a banking token's 6F87
// CKR_VENDOR_TOKEN_TIMEOUT; anything else CKR_KEY_FUNCTION_NOT_PERMITTED
// (the cipher is absent).
CK_RV ProbeOnCardCipher(CTokenBase &token, const OnCardCipherProfile &profile, uint8_t ins);

// Both probes, in order: the rows of each cipher that answers go in
// through addRows. A transport failure of either is returned at once;
// any other probe result (absent, the token's time-out) is not returned.
CK_RV ProbeBothCiphers(const std::function<CK_RV()> &probeSsf33, const std::function<CK_RV()> &probeScb2,
                       const std::function<void(const MechanismRow (&rows)[4])> &addRows);

// The key length of an ECB or CBC mechanism of the two ciphers; 0 for any
// other mechanism.
uint64_t OnCardCipherKeyLength(CK_MECHANISM_TYPE mechanism);

// The entry points' checks: key, input and output given, the key at least
// minKey bytes (CKR_ARGUMENTS_BAD), whole blocks (CKR_DATA_LEN_RANGE).
CK_RV CheckCipherArguments(const uint8_t *key, uint64_t keyLength, uint64_t minKey, const uint8_t *in,
                           const uint8_t *out, uint64_t length);

// The command loop: data is the key (K bytes) and then the blocks. Pieces
// of at most 4080 bytes of key and data, the last command always carrying
// the key and what is left (the key alone when nothing is). CBC chains
// from one command to the next. out may be null.
CK_RV RunOnCardCipher(CTokenBase &token, const OnCardCipherProfile &profile, uint8_t keyId,
                      CK_MECHANISM_TYPE mechanism, const uint8_t *data, uint8_t *out, uint64_t length,
                      bool encrypt);

// The key record of an imported key: 00 00 and the key, with its usage
// byte (SSF33 type 10, 16 bytes; SCB2 type 11, 32 bytes). Type 0 or above
// 16: CKR_ARGUMENTS_BAD; a wrong length CKR_KEY_SIZE_RANGE; another type
// CKR_MECHANISM_INVALID.
CK_RV MakeSymmetricKeyRecord(uint8_t keyType, const uint8_t *key, uint64_t keyLength, uint8_t *usage,
                             SecureBuffer *record);

// Joins exactly the mechanism's key length of key bytes (a longer key's
// tail is not data) with the input in a wiped buffer, and runs the
// driver's SymmetricCipher on it with the carried key.
CK_RV JoinKeyAndCrypt(CTokenBase &token, CK_MECHANISM_TYPE mechanism, const uint8_t *key, uint64_t keyLength,
                      const uint8_t *in, uint8_t *out, uint64_t length, bool encrypt);
