#pragma once

#include <cstdint>
#include <functional>

#include "drivers/CApduCommand.h"
#include "drivers/StatusWords.h"
#include "pkcs11/varnex_pkcs11.h"

// The SM2 and on-card SM3 command sequences every card model shares, over
// the driver's plain transmit (no secure messaging) or its raw exchange.
// The drivers check their arguments and key indexes first.
using PlainTransmit = std::function<uint16_t(CApduCommand &command, uint8_t *response, uint64_t *responseLength)>;
using RawExchange = std::function<CK_RV(const uint8_t *command, uint64_t length, uint8_t *answer,
                                        uint64_t *answerLength, uint32_t timeoutMs)>;

// MSE 81 B6, PSO HASH, PSO VERIFY 9E len signature (at most 255 bytes).
CK_RV Sm2VerifyOnToken(const PlainTransmit &transmit, uint8_t keyId, const uint8_t *hash, uint64_t hashLength,
                       const uint8_t *signature, uint64_t signatureLength);
// The size rule of SM2 encryption (decrypt false) and decryption before
// anything is sent: a length out of range, or a null or short output, which
// is told the length needed. False when the caller returns *rv as it is.
bool Sm2OutputFits(bool decrypt, uint64_t inLength, const uint8_t *out, uint64_t *outLength, CK_RV *rv);

// MSE 41 B8, PSO ENCIPHER; the answer 04 || C1 || C3 || C2 goes out
// without its 04, and must be exactly 96 bytes longer than the plaintext.
// *outLength holds at least that.
CK_RV Sm2EncryptOnToken(const PlainTransmit &transmit, DriverFamily family, uint8_t keyId, const uint8_t *in,
                        uint64_t inLength, uint8_t *out, uint64_t *outLength);

// MSE 81 B8 of the private key, PSO DECIPHER of the ciphertext, with the
// 04 before C1 where the card wants it (withPointPrefix); the answer must
// be exactly the ciphertext less its 96 bytes. *outLength holds at least
// that (Sm2OutputFits).
CK_RV Sm2DecryptOnToken(const PlainTransmit &transmit, DriverFamily family, uint8_t keyId, uint8_t privateType,
                        bool withPointPrefix, const uint8_t *in, uint64_t inLength, uint8_t *out,
                        uint64_t *outLength);

// MSE 01 AA, 10 2D pieces of 512 bytes, and the raw final command whose
// answer is the digest and 90 00.
CK_RV OnCardHashInit(const PlainTransmit &transmit);
CK_RV OnCardHashUpdate(const PlainTransmit &transmit, const uint8_t *data, uint64_t length);
CK_RV OnCardHashFinal(const RawExchange &exchange, uint8_t *digest, uint64_t capacity);
