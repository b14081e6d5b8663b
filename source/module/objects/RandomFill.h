#pragma once

#include <cstddef>
#include <cstdint>

// Fills the buffer with random bytes from the module's CTR_DRBG, seeded
// from the operating system's entropy once per process (and again after a
// fork). Returns the length, or 0 for a null buffer, a zero length or when
// no entropy could be had.
uint32_t RandomFill(uint8_t *buffer, uint32_t length);

// The same generator in the f_rng form that mbed TLS calls take (key
// generation, blinding); the context argument is ignored.
int RandomFillForMbedtls(void *context, unsigned char *buffer, size_t length);
