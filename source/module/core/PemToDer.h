#pragma once

#include <cstddef>
#include <cstdint>

// Turns PEM armour (or bare Base64 with line breaks) into DER. Returns the
// DER bytes written; 0 when three quarters of the Base64 body would not fit
// the capacity (nothing is written); -1 for malformed text. Never reads
// beyond the given length.
long PemToDer(const char *pem, size_t length, uint8_t *out, size_t outCapacity);
