#pragma once

#include <cstddef>
#include <cstdint>

// SM3 hash (GB/T 32905-2016) with a choice of output size: 256 bits is the
// standard digest; 192 and 160 bits are folded from the chaining words.
struct SM3_CONTEXT {
    uint32_t state[8];
    uint32_t countLow;  // bit count, low half
    uint32_t countHigh; // bit count, high half
    uint8_t buffer[64];
    uint32_t outputBits;
};

void sm3_starts(SM3_CONTEXT *ctx, uint32_t outputBits);
void sm3_update(SM3_CONTEXT *ctx, const uint8_t *data, size_t length);
// Writes 32, 24 or 20 bytes (sm3_output_length) and wipes the context.
void sm3_finish(SM3_CONTEXT *ctx, uint8_t *out);
// Compresses one 64-byte block into the chaining words.
void sm3_process(SM3_CONTEXT *ctx, const uint8_t block[64]);
size_t sm3_output_length(uint32_t outputBits);
