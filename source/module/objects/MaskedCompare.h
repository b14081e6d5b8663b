#pragma once

#include <cstdint>

// Compares a[i] & mask[i] with b[i] & mask[i] for i below n, with the sign
// convention of memcmp. n is at most 32; a larger n compares nothing and gives 0.
int MaskedCompare(const uint8_t *a, const uint8_t *b, uint32_t n, const uint8_t *mask);
