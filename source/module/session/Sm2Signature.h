#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// The SM2 signing helpers of a session: the Z value of the SM2 standard and
// the DER form of the token's r || s.

inline constexpr CK_ULONG kSm2PointLength = 65;        // 04 || X || Y
inline constexpr CK_ULONG kSm2RawSignatureLength = 64; // r || s
// What a signature length query answers; the DER form takes at most 72.
inline constexpr CK_ULONG kSm2SignatureQueryLength = 128;
// The default user identity of the standard, 16 bytes.
extern const uint8_t kSm2DefaultId[16];

// SM3(ENTL || ID || a || b || Gx || Gy || X || Y) of the recommended curve;
// writes 32 bytes. False for a point that is not 04 || X || Y or an
// identity longer than 8191 bytes.
bool Sm2ComputeZ(const uint8_t *point, CK_ULONG pointLength, const uint8_t *id, CK_ULONG idLength,
                 uint8_t out[32]);

// SEQUENCE { INTEGER r, INTEGER s } in minimal DER: leading zero bytes
// dropped, one 00 only before a first byte of 0x80 or more. At most 72
// bytes; returns the length written.
CK_ULONG Sm2EncodeSignature(const uint8_t rs[kSm2RawSignatureLength], uint8_t out[72]);
