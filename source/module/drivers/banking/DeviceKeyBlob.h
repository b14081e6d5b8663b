#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/rsa.h>

// The banking token's RSA public key as it returns it: a byte left alone,
// E (the exponent's length), the exponent least significant byte first,
// two bytes left alone, M (the modulus's length, big-endian), the modulus
// least significant byte first. Fills an initialised context with N and E;
// false for a blob too short for what it announces or a key that fails the
// library's public-key check.
bool ParseDeviceKeyBlob(const uint8_t *blob, size_t size, mbedtls_rsa_context *rsa);
