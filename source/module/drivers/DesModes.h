#pragma once

#include <cstdint>

// ECB and ISO/IEC 9797-1 MAC routines over the module's own DES, as secure
// messaging needs them. Each routine copies its input into a working buffer
// sized from the input, so the output may overlap the input.

// ISO/IEC 9797-1 padding method 2: 0x80, then zeros to the next multiple of
// 8; an aligned length gains a whole block. The buffer must have room.
// Updates *length; returns 0.
int PadIso9797M2(uint8_t *buffer, int32_t *length);

// Output length of the ECB routines: they pad only an unaligned input.
uint32_t EcbOutputLength(uint32_t length);

// out receives EcbOutputLength(length) bytes.
void DesEcbEncrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[8]);
void DesEcbDecrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[8]);
// Two-key triple DES, K1 = key[0..7], K2 = key[8..15]: E(K1) D(K2) E(K1)
// per block. Return the output length.
int32_t Des3EcbEncrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[16]);
int32_t Des3EcbDecrypt(uint8_t *out, const uint8_t *in, uint32_t length, const uint8_t key[16]);

// MAC algorithm 1 (DES CBC-MAC) and algorithm 3 (retail MAC), always padded
// with method 2, chained from iv; the first 4 bytes go to mac. Return 1.
int DesCbcMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t *data, uint8_t mac[4], uint32_t length);
int RetailMac(const uint8_t key[16], const uint8_t iv[8], const uint8_t *data, uint8_t mac[4], uint32_t length);
