#pragma once

#include <cstdint>

// The module's own single-DES block cipher (FIPS 46-3), kept apart from the
// general cryptography so that secure messaging depends on nothing else.
// Blocks and keys are 8 bytes; the key's parity bits are ignored.

// Unpacks 8 bytes into 64 bytes of 0 or 1, most significant bit first.
void DesUnpackBits(const uint8_t in[8], uint8_t bits[64]);
void DesPackBits(const uint8_t bits[64], uint8_t out[8]);

// The 16 round subkeys, 48 bits each, one bit per byte.
void DesKeySchedule(const uint8_t key[8], uint8_t subkeys[16][48]);

void SoftDes(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);
void SoftDesDecrypt(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);
