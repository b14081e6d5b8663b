#pragma once

#include <cstdint>

#include "core/SecureBuffer.h"
#include "pkcs11/varnex_pkcs11.h"

// Key formats every card model shares.

// The RSA public-key answer of 80 E6 (x E exponent x x Mhi Mlo modulus,
// both numbers little-endian) into big-endian outputs. Both lengths are
// always set; a given buffer shorter than its number gives
// CKR_BUFFER_TOO_SMALL with nothing copied; an answer whose lengths pass
// its end, or that holds no exponent or no modulus, CKR_DEVICE_ERROR.
CK_RV DeliverRsaPublicAnswer(const uint8_t *answer, uint64_t answerLength, uint8_t *modulus, uint64_t *modulusLength,
                             uint8_t *exponent, uint64_t *exponentLength);

// An SM2 key record of the 84 F4 write: len 0F 00 tag[4] data, in a zeroed
// buffer of `capacity` bytes (its length byte counts from the 0F).
SecureBuffer Sm2KeyRecord(const uint8_t tag[4], const uint8_t *data, uint64_t length, uint64_t capacity);

inline constexpr uint64_t kSm2RecordHeader = 7;
inline constexpr uint64_t kSm2PublicRecordBuffer = 80;
inline constexpr uint64_t kSm2PrivateRecordBuffer = 45;
inline constexpr uint8_t kSm2PublicTag[4] = {0x51, 0x82, 0x00, 0x41};
inline constexpr uint8_t kSm2PrivateTag[4] = {0x64, 0x82, 0x00, 0x20};
