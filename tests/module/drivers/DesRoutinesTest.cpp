// The module's own DES, triple-DES and MAC routines against mbed TLS.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "drivers/DesModes.h"
#include "drivers/SoftDes.h"
#include "support/FakeCard.h"

namespace {

using fake::Bytes;

// Keeps the low 8 bits of each generator value. The callers use fixed seeds, so a failing case
// repeats with the same bytes.
Bytes RandomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Matches the ECB routines, which pad only when needed: 19 bytes become 24, while 16 stay 16. The
// MAC routines differ and pad aligned data too.
Bytes PadIfUnaligned(Bytes data)
{
    return data.size() % 8 ? fake::PadMethod2(std::move(data)) : data;
}

// One fixed block in both directions, so an error shows here without relying on mbed TLS.
TEST(SoftDes, Fips46KnownAnswer)
{
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const uint8_t cipher[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    uint8_t out[8];
    SoftDes(plain, key, out);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(cipher, cipher + 8));
    SoftDesDecrypt(cipher, key, out);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(plain, plain + 8));
}

TEST(SoftDes, MatchesMbedTlsOnRandomBlocks)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        const Bytes key = RandomBytes(rng, 8);
        const Bytes block = RandomBytes(rng, 8);
        uint8_t mine[8];
        uint8_t ref[8];
        SoftDes(block.data(), key.data(), mine);
        fake::DesEcb(key.data(), block.data(), ref, true);
        ASSERT_EQ(Bytes(mine, mine + 8), Bytes(ref, ref + 8)) << "block " << i;
        // Decrypts the random block itself, not the ciphertext from above, so an encryption error
        // cannot cancel out a decryption error.
        SoftDesDecrypt(block.data(), key.data(), mine);
        fake::DesEcb(key.data(), block.data(), ref, false);
        ASSERT_EQ(Bytes(mine, mine + 8), Bytes(ref, ref + 8)) << "block " << i;
    }
}

TEST(DesModes, PaddingMethod2)
{
    struct Case {
        int32_t in;
        int32_t out;
    };
    // Padding is always added, so an aligned length grows by a whole block: 8 becomes 16, while 13
    // becomes 16 with 80 00 00.
    for (Case c : {Case{0, 8}, Case{7, 8}, Case{8, 16}, Case{13, 16}}) {
        uint8_t buffer[24];
        // Filled with AA so that the zeros checked below must have been written by the padding.
        std::memset(buffer, 0xAA, sizeof buffer);
        int32_t length = c.in;
        EXPECT_EQ(PadIso9797M2(buffer, &length), 0);
        EXPECT_EQ(length, c.out);
        EXPECT_EQ(buffer[c.in], 0x80);
        for (int32_t i = c.in + 1; i < c.out; ++i)
            EXPECT_EQ(buffer[i], 0);
    }
}

// Lengths from one byte to well past the old fixed working buffers.
class EcbAgainstMbedTls : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EcbAgainstMbedTls, SingleAndTripleDes)
{
    // Seeded with the length, so each length has its own repeatable key and data.
    std::mt19937 rng(GetParam());
    const Bytes key8 = RandomBytes(rng, 8);
    const Bytes key16 = RandomBytes(rng, 16);
    const Bytes data = RandomBytes(rng, GetParam());
    const Bytes padded = PadIfUnaligned(data);
    ASSERT_EQ(EcbOutputLength(GetParam()), padded.size());

    Bytes out(padded.size());
    // Gets the unpadded data and its true length. The routine pads by itself, so out must have
    // room for the padded size.
    DesEcbEncrypt(out.data(), data.data(), GetParam(), key8.data());
    EXPECT_EQ(out, fake::DesEcbAll(key8.data(), padded, true));
    Bytes back(padded.size());
    // Decryption does not strip padding: 19 bytes come back as 24, which is why the result is
    // compared with padded and not with data.
    DesEcbDecrypt(back.data(), out.data(), static_cast<uint32_t>(out.size()), key8.data());
    EXPECT_EQ(back, padded);

    // The triple-DES calls also return the number of bytes written, padding included; for 303
    // input bytes that is 304.
    EXPECT_EQ(Des3EcbEncrypt(out.data(), data.data(), GetParam(), key16.data()), static_cast<int32_t>(padded.size()));
    EXPECT_EQ(out, fake::Des3Ecb(key16.data(), padded, true));
    EXPECT_EQ(Des3EcbDecrypt(back.data(), out.data(), static_cast<uint32_t>(out.size()), key16.data()),
              static_cast<int32_t>(padded.size()));
    EXPECT_EQ(back, padded);
}

// 1, 19, 127, 303 and 1500 need padding; 8, 16, 128 and 256 are whole blocks and must not grow.
INSTANTIATE_TEST_SUITE_P(Lengths, EcbAgainstMbedTls, ::testing::Values(1u, 8u, 16u, 19u, 127u, 128u, 256u, 303u, 1500u));

TEST(DesModes, EcbMayWorkInPlace)
{
    Bytes key(16, 0x5A);
    Bytes data(19, 0x33);
    Bytes buffer = data;
    // Room for the padded output: 19 bytes of input produce 24. Each block must be read before its
    // place is overwritten.
    buffer.resize(24);
    Des3EcbEncrypt(buffer.data(), buffer.data(), 19, key.data());
    EXPECT_EQ(buffer, fake::Des3Ecb(key.data(), fake::PadMethod2(data), true));
}

// Two-key triple DES encrypts with the first half, decrypts with the second and encrypts with the
// first again. With equal halves the first two steps cancel out, leaving one encryption.
TEST(DesModes, TripleDesWithEqualHalvesIsSingleDes)
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t block[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    uint8_t triple[8];
    uint8_t single[8];
    // Eight bytes are aligned, so no padding block is added and the 8-byte output is large enough.
    Des3EcbEncrypt(triple, block, 8, key);
    SoftDes(block, key, single);
    EXPECT_EQ(Bytes(triple, triple + 8), Bytes(single, single + 8));
}

class MacAgainstMbedTls : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MacAgainstMbedTls, CbcMacAndRetailMac)
{
    std::mt19937 rng(GetParam() + 100);
    const Bytes key = RandomBytes(rng, 16);
    const Bytes iv = RandomBytes(rng, 8);
    const Bytes data = RandomBytes(rng, GetParam());

    uint8_t mac[4];
    EXPECT_EQ(DesCbcMac(key.data(), iv.data(), data.data(), mac, GetParam()), 1);
    // The single-DES MAC uses only the first 8 of the 16 key bytes, so the reference gets key
    // length 8. The routine returns the first 4 bytes of the final block, and only those are
    // compared.
    Bytes ref = fake::ReferenceMac(key.data(), 8, iv.data(), data.data(), data.size());
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(ref.begin(), ref.begin() + 4));

    // Same data and start value, but with both key halves, so a routine that ignored the second
    // half would fail here.
    EXPECT_EQ(RetailMac(key.data(), iv.data(), data.data(), mac, GetParam()), 1);
    ref = fake::ReferenceMac(key.data(), 16, iv.data(), data.data(), data.size());
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(ref.begin(), ref.begin() + 4));
}

// 0 and 8: a whole padding block; 2048: more blocks than an 8-bit counter holds.
INSTANTIATE_TEST_SUITE_P(Lengths, MacAgainstMbedTls, ::testing::Values(0u, 5u, 8u, 250u, 251u, 307u, 2048u));

} // namespace
