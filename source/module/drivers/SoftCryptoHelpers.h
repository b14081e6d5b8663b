#pragma once

#include <cstdint>

// Small helpers that belong with the module's own DES routines. Nothing on
// the secure-messaging path needs them; they complete the family.

// out[0..7] = 3DES(data), out[8..15] = 3DES(data with every bit inverted),
// both under the 16-byte key. Returns 1.
int DiversifyKey(const uint8_t key[16], const uint8_t data[8], uint8_t out[16]);
// out[i] = key[i] XOR key[8 + i].
void XorKeyHalves(const uint8_t key[16], uint8_t out[8]);
// DES over each whole 8-byte block with a key that changes per block: the
// first is key; the next is the output block just produced XOR key (or, for
// the Input form, the input block just consumed XOR key).
void DesKeyChainEncrypt(const uint8_t *in, uint8_t *out, const uint8_t key[8], uint32_t length);
void DesKeyChainEncryptInput(const uint8_t *in, uint8_t *out, const uint8_t key[8], uint32_t length);
// a[i] ^= b[i] for count bytes.
void XorInPlace(uint8_t *a, const uint8_t *b, uint32_t count);

// Pairs of hex digits (either case) of the first length characters to
// bytes; an odd last digit is dropped. Returns the first output byte, or 0
// for a character that is not a hex digit.
uint8_t HexToBytes(const char *text, uint8_t *out, int32_t length);
// Two upper-case hex characters per byte, then a zero byte. Returns 1.
int BytesToUpperHex(const uint8_t *in, char *out, int32_t length);
// Big-endian conversion of up to 8 bytes.
uint64_t BytesToUInt64BE(const uint8_t *in, uint32_t length);
void UInt64ToBytesBE(uint64_t value, uint8_t *out, uint32_t length);
// 1 equal, 0 different.
int BytesEqual(const uint8_t *a, const uint8_t *b, int32_t length);
// The digits of value in base (2 or more), least significant first, while
// the value is above 0 and room is left in out; with reverse set, the first
// length bytes are then reversed. Returns the number of digits written.
uint32_t ToDigits(int32_t value, uint8_t *out, uint32_t length, int32_t base, bool reverse);
uint32_t FromDigits(const uint8_t *digits, int32_t count, uint32_t base, bool mostSignificantFirst);
// Reverses the order of the length / unit units of the buffer; a tail
// shorter than a unit stays where it is.
void ReverseUnits(uint8_t *buffer, uint32_t length, uint32_t unit);

// PKCS#5 padding: writes n = block - (length mod block) bytes of value n at
// buffer. 0 for a null buffer, length > capacity, capacity < block, or when
// length + n would pass the capacity.
int Pkcs5Pad(uint8_t *buffer, uint64_t block, uint64_t length, uint64_t capacity);
// The last byte n must be 1..block and length >= block; *newLength =
// length - n. The padding bytes themselves are not checked.
int Pkcs5Unpad(const uint8_t *buffer, uint64_t block, uint64_t length, uint64_t *newLength);
