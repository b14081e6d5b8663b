/*
 * Computes a streaming hash in three steps: sm3_starts loads the initial state, sm3_update takes
 * input of any size, and sm3_finish pads, folds and writes the digest. The context keeps no
 * separate fill level for its buffer; both later steps derive it from the running bit count, so
 * count and buffer must change together. After sm3_finish the context is zeroed and needs
 * sm3_starts before it is used again.
 */
#include "objects/Sm3.h"

#include <cstring>

#include "objects/SecureWipe.h"

namespace {

constexpr uint32_t kInitialValue[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                       0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

inline uint32_t Rotl(uint32_t x, unsigned n)
{
    // The round loop passes counts up to 63, so they are reduced first. A count of 32 becomes 0
    // and returns x, because shifting a 32-bit value by 32 is undefined.
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

inline uint32_t LoadBe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void AddBits(SM3_CONTEXT *ctx, size_t bytes)
{
    // Joining the halves lets a carry out of countLow reach countHigh; the total wraps at 64 bits.
    uint64_t count = (static_cast<uint64_t>(ctx->countHigh) << 32 | ctx->countLow) + static_cast<uint64_t>(bytes) * 8;
    ctx->countLow = static_cast<uint32_t>(count);
    ctx->countHigh = static_cast<uint32_t>(count >> 32);
}

} // namespace

size_t sm3_output_length(uint32_t outputBits)
{
    // Must agree with the switch in sm3_finish, where other sizes also fall back to the full 32
    // bytes.
    switch (outputBits) {
    case 160:
        return 20;
    case 192:
        return 24;
    default:
        return 32;
    }
}

void sm3_starts(SM3_CONTEXT *ctx, uint32_t outputBits)
{
    std::memset(ctx, 0, sizeof *ctx);
    std::memcpy(ctx->state, kInitialValue, sizeof kInitialValue);
    ctx->outputBits = outputBits;
}

void sm3_process(SM3_CONTEXT *ctx, const uint8_t block[64])
{
    uint32_t w[68];
    uint32_t w1[64];
    for (int j = 0; j < 16; ++j)
        w[j] = LoadBe32(block + 4 * j);
    // Expands to 68 words, not 64, because w1[63] below reads w[67].
    for (int j = 16; j < 68; ++j)
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    for (int j = 0; j < 64; ++j)
        w1[j] = w[j] ^ w[j + 4];

    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int j = 0; j < 64; ++j) {
        uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, static_cast<unsigned>(j)), 7);
        uint32_t ss2 = ss1 ^ Rotl(a, 12);
        uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        uint32_t tt1 = ff + d + ss2 + w1[j];
        uint32_t tt2 = gg + h + ss1 + w[j];
        // The registers shift by one place, so the order matters: d takes c before c is
        // overwritten, and likewise down to b and a. The same holds for h to e.
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    // XOR with the previous chaining value ties this block to all blocks before it.
    ctx->state[0] ^= a;
    ctx->state[1] ^= b;
    ctx->state[2] ^= c;
    ctx->state[3] ^= d;
    ctx->state[4] ^= e;
    ctx->state[5] ^= f;
    ctx->state[6] ^= g;
    ctx->state[7] ^= h;
    // Both schedules are derived directly from the message, which may be secret, so they do not
    // stay on the stack.
    SecureWipe(w, sizeof w);
    SecureWipe(w1, sizeof w1);
}

void sm3_update(SM3_CONTEXT *ctx, const uint8_t *data, size_t length)
{
    if (!data || length == 0)
        return;
    // Bytes waiting in the buffer, read before AddBits changes the count. After 70 bytes the count
    // is 560 bits; 560 >> 3 is 70, and 70 & 63 gives 6.
    size_t used = (ctx->countLow >> 3) & 63;
    AddBits(ctx, length);
    if (used) {
        size_t take = 64 - used;
        // Input that exactly fills the buffer is compressed at once, so between calls at most 63
        // bytes wait. sm3_finish relies on that for its 0x80 byte.
        if (length < take) {
            std::memcpy(ctx->buffer + used, data, length);
            return;
        }
        std::memcpy(ctx->buffer + used, data, take);
        sm3_process(ctx, ctx->buffer);
        data += take;
        length -= take;
    }
    while (length >= 64) {
        sm3_process(ctx, data);
        data += 64;
        length -= 64;
    }
    if (length)
        std::memcpy(ctx->buffer, data, length);
}

void sm3_finish(SM3_CONTEXT *ctx, uint8_t *out)
{
    size_t used = (ctx->countLow >> 3) & 63;
    uint8_t lengthBlock[8];
    StoreBe32(lengthBlock, ctx->countHigh);
    StoreBe32(lengthBlock + 4, ctx->countLow);

    ctx->buffer[used++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 bytes waiting, the marker makes
    // 56 and everything fits; with 56 it makes 57, so this block is zero-filled and compressed,
    // and the length goes into another.
    if (used > 56) {
        std::memset(ctx->buffer + used, 0, 64 - used);
        sm3_process(ctx, ctx->buffer);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 56 - used);
    std::memcpy(ctx->buffer + 56, lengthBlock, 8);
    sm3_process(ctx, ctx->buffer);

    const uint32_t *v = ctx->state;
    uint32_t words[8];
    size_t count;
    switch (ctx->outputBits) {
    case 160:
        words[0] = v[0] ^ v[1] ^ v[4];
        words[1] = v[1] ^ v[2] ^ v[5];
        words[2] = v[2] ^ v[6];
        words[3] = v[3] ^ v[7];
        words[4] = v[3] ^ v[6];
        count = 5;
        break;
    case 192:
        words[0] = v[0] ^ v[1] ^ v[4];
        words[1] = v[1] ^ v[5];
        words[2] = v[2] ^ v[6];
        words[3] = v[3] ^ v[7];
        words[4] = v[2] ^ v[5];
        words[5] = v[3] ^ v[6];
        count = 6;
        break;
    default:
        std::memcpy(words, v, sizeof words);
        count = 8;
        break;
    }
    // A null out drops the digest, but the wiping below still takes place.
    if (out) {
        for (size_t i = 0; i < count; ++i)
            StoreBe32(out + 4 * i, words[i]);
    }
    SecureWipe(words, sizeof words);
    SecureWipe(ctx, sizeof *ctx);
}
