#pragma once

#include <cstdint>

// PKCS#5 padding for block ciphers (CBC_PAD mechanisms).

// Writes n bytes of value n, n = blockSize - dataLength mod blockSize
// (1 to blockSize); false for a block size of 0 or above 255 or null pointers.
bool MakePkcs5Padding(uint8_t *buffer, uint32_t blockSize, uint64_t dataLength, uint32_t *padLength);

// True when the data is at least one block and ends in n bytes of value n,
// 1 <= n <= blockSize; *newLength is then length - n. Every pad byte is checked.
bool CheckPkcs5Padding(const uint8_t *data, uint32_t blockSize, uint64_t length, uint64_t *newLength);
