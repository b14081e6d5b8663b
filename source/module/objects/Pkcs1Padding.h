#pragma once

#include <cstdint>

// PKCS#1 v1.5 block formatting. k is the block length (the modulus length).

// 00 01 FF..FF 00 data; 1, or 0 when length > k - 11.
int Pkcs1PadType1(uint8_t *to, uint32_t k, const uint8_t *from, uint32_t length);
// The drivers' name for the same block; 0 also for a negative length.
int FillPkcs1Type1Block(uint8_t *out, uint32_t modulusLength, const uint8_t *data, int32_t dataLength);
// 00 02 <non-zero random> 00 data; 1, or 0 when length > k - 11 or no random bytes.
int Pkcs1PadType2(uint8_t *to, uint32_t k, const uint8_t *from, uint32_t length);

// The checks take the block without its leading 00: from points at the block
// type byte and length is k - 1. They return the data length copied to `to`,
// or -1 (wrong k, wrong block type, fewer than 8 padding bytes, no separator,
// data longer than the capacity). Padding bytes need only be non-zero.
// Both scan the whole block in constant time; only the result differs.
int Pkcs1UnpadType1(uint8_t *to, int32_t capacity, const uint8_t *from, uint32_t length, int32_t k);
int Pkcs1UnpadType2(uint8_t *to, int32_t capacity, const uint8_t *from, uint32_t length, int32_t k);
