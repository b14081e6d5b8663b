/*
 * Tests the padding, random and compare helpers on small buffers. The PKCS #1 tests check the
 * block layout byte by byte, then exchange blocks with OpenSSL in both directions, then damage a
 * good block in one place at a time. The PKCS #5 test pads and checks lengths over two blocks and
 * adds a table of hand-made endings. The PKCS #1 unpadding calls expect the block without its
 * leading 00, so they get a pointer one past the start, a length of k - 1, and k itself.
 */
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rsa.h>

#include "module/objects/ObjectTestHelpers.h"
#include "objects/MaskedCompare.h"
#include "objects/Pkcs1Padding.h"
#include "objects/Pkcs5Padding.h"
#include "objects/RandomFill.h"

namespace {

// Starts at 1, so for the lengths used here no data byte is zero and none can be mistaken for the
// separator. From 256 bytes on the values would wrap to 0.
std::vector<uint8_t> Data(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    return data;
}

TEST(Pkcs1Padding, Type1Layout)
{
    // The largest length that fits: 128 less two header bytes, eight padding bytes and the
    // separator is 117.
    const std::vector<uint8_t> data = Data(117);
    std::vector<uint8_t> block(128);
    ASSERT_EQ(Pkcs1PadType1(block.data(), 128, data.data(), 117), 1);
    EXPECT_EQ(Bytes(block.data(), 11), Hex("0001 FFFFFFFFFFFFFFFF 00"));
    EXPECT_EQ(Bytes(block.data() + 11, 117), data);

    const std::vector<uint8_t> tooLong = Data(118);
    // One byte more would leave only seven padding bytes, so both functions refuse it.
    EXPECT_EQ(Pkcs1PadType1(block.data(), 128, tooLong.data(), 118), 0);
    EXPECT_EQ(FillPkcs1Type1Block(block.data(), 128, tooLong.data(), 118), 0);
    EXPECT_EQ(FillPkcs1Type1Block(block.data(), 128, data.data(), -1), 0);
    // Even empty data needs 11 bytes of block.
    EXPECT_EQ(Pkcs1PadType1(block.data(), 10, data.data(), 0), 0);
    ASSERT_EQ(FillPkcs1Type1Block(block.data(), 128, data.data(), 20), 1);
    // For 20 data bytes the padding is 128 - 3 - 20 = 105 bytes, at index 2 to 106; the separator
    // follows at 107.
    EXPECT_EQ(block[2 + 104], 0xFF);
    EXPECT_EQ(block[2 + 105], 0x00);
}

TEST(Pkcs1Padding, Type2HasNoZeroInItsPadding)
{
    // The padding is random, so one round proves little: 248 bytes drawn without excluding zero
    // would still contain none about 38 times in 100. Fifty rounds make such a miss very unlikely.
    for (int round = 0; round < 50; ++round) {
        const std::vector<uint8_t> data = Data(5);
        std::vector<uint8_t> block(256);
        ASSERT_EQ(Pkcs1PadType2(block.data(), 256, data.data(), 5), 1);
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        for (size_t i = 2; i < 256 - 6; ++i)
            ASSERT_NE(block[i], 0) << i;
        EXPECT_EQ(block[256 - 6], 0x00);
        EXPECT_EQ(Bytes(block.data() + 251, 5), data);
    }
    std::vector<uint8_t> block(64);
    // A 64-byte block has room for 64 - 11 = 53 bytes.
    EXPECT_EQ(Pkcs1PadType2(block.data(), 64, Data(54).data(), 54), 0);
}

// Our blocks pass OpenSSL's checks and OpenSSL's blocks pass ours.
TEST(Pkcs1Padding, AgreesWithOpenSsl)
{
    constexpr int k = 128;
    // Includes both ends of the range, no data and the full 117 bytes.
    for (size_t n : {0, 1, 16, 36, 117}) {
        const std::vector<uint8_t> data = Data(n);
        for (int type : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " length " << n);
            std::vector<uint8_t> ours(k);
            ASSERT_EQ(type == 1 ? Pkcs1PadType1(ours.data(), k, data.data(), n)
                                : Pkcs1PadType2(ours.data(), k, data.data(), n),
                      1);
            // Type 2 padding differs on each call, so the two blocks cannot be compared directly.
            // Each library has to recover the data from the other's block instead.
            std::vector<uint8_t> recovered(k);
            int got = type == 1 ? RSA_padding_check_PKCS1_type_1(recovered.data(), k, ours.data() + 1, k - 1, k)
                                : RSA_padding_check_PKCS1_type_2(recovered.data(), k, ours.data() + 1, k - 1, k);
            ASSERT_EQ(got, static_cast<int>(n));
            EXPECT_EQ(Bytes(recovered.data(), n), data);

            std::vector<uint8_t> theirs(k);
            ASSERT_EQ(type == 1 ? RSA_padding_add_PKCS1_type_1(theirs.data(), k, data.data(), n)
                                : RSA_padding_add_PKCS1_type_2(theirs.data(), k, data.data(), n),
                      1);
            std::vector<uint8_t> out(k);
            got = type == 1 ? Pkcs1UnpadType1(out.data(), k, theirs.data() + 1, k - 1, k)
                            : Pkcs1UnpadType2(out.data(), k, theirs.data() + 1, k - 1, k);
            ASSERT_EQ(got, static_cast<int>(n));
            EXPECT_EQ(Bytes(out.data(), n), data);
        }
    }
}

TEST(Pkcs1Padding, MalformedBlocksAreRefused)
{
    constexpr int k = 64;
    // A good type-2 block with 8 padding bytes and 53 data bytes.
    auto good = [] {
        // The filler is non-zero, so the only zeros are the leading byte and the separator, and
        // each case below changes exactly one thing.
        std::vector<uint8_t> block(k, 0x33);
        block[0] = 0x00;
        block[1] = 0x02;
        for (int i = 2; i < 10; ++i)
            block[i] = 0x9C;
        block[10] = 0x00;
        return block;
    };
    std::vector<uint8_t> out(k);
    {
        std::vector<uint8_t> block = good();
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k, block.data() + 1, k - 1, k), k - 11);
        // The block holds 53 data bytes and the stated capacity is 52, so the call must fail
        // rather than shorten the result.
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k - 12, block.data() + 1, k - 1, k), -1); // capacity
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k, block.data(), k, k), -1);              // leading 00 included
        EXPECT_EQ(Pkcs1UnpadType1(out.data(), k, block.data() + 1, k - 1, k), -1);      // other type
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k, block.data() + 1, 0, 1), -1);
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k, nullptr, k - 1, k), -1);
    }
    {
        std::vector<uint8_t> block = good();
        // The first zero now follows seven padding bytes, one below the minimum of eight.
        block[9] = 0x00; // only 7 padding bytes
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k, block.data() + 1, k - 1, k), -1);
    }
    {
        std::vector<uint8_t> block = good();
        block[10] = 0x44; // no separator anywhere
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k, block.data() + 1, k - 1, k), -1);
    }
    {
        std::vector<uint8_t> block = good();
        block[k - 1] = 0x00; // separator is the first zero: a later zero is data
        EXPECT_EQ(Pkcs1UnpadType2(out.data(), k, block.data() + 1, k - 1, k), k - 11);
        // Index 52 is the last of the 53 recovered bytes, so the zero was kept as data.
        EXPECT_EQ(out[k - 12], 0x00);
    }
    {
        std::vector<uint8_t> block = good();
        block[1] = 0x01; // type 1 accepts any non-zero padding bytes
        EXPECT_EQ(Pkcs1UnpadType1(out.data(), k, block.data() + 1, k - 1, k), k - 11);
    }
}

TEST(Pkcs5Padding, MakeAndCheck)
{
    for (uint32_t block : {8u, 16u}) {
        // Covers empty data, whole blocks and each remainder between them.
        for (uint64_t n = 0; n <= 2 * block; ++n) {
            // The spare block is room for the longest padding, which occurs when n is a multiple
            // of the block size.
            std::vector<uint8_t> data(n + block, 0xA5);
            uint32_t pad = 0;
            ASSERT_TRUE(MakePkcs5Padding(data.data() + n, block, n, &pad));
            // Data that already fills its blocks gets a whole extra block: n = 8 with blocks of 8
            // gives 8, not 0, so the end can be told from data.
            EXPECT_EQ(pad, block - n % block);
            EXPECT_EQ((n + pad) % block, 0u);
            uint64_t unpadded = 0;
            ASSERT_TRUE(CheckPkcs5Padding(data.data(), block, n + pad, &unpadded));
            EXPECT_EQ(unpadded, n);
        }
    }
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        bool good;
    };
    // The last byte gives the count, which must lie between 1 and the block size, and that many
    // bytes must agree. In the row ending 04 05 04 04 the count is 4 and the 05 breaks it. A lone
    // 01 would be valid padding but is not a whole block.
    const Case cases[] = {
        {"one pad byte", Hex("1111111111111101"), true},
        {"full block", Hex("0808080808080808"), true},
        {"zero", Hex("1111111111111100"), false},
        {"above the block size", Hex("0909090909090909"), false},
        {"one pad byte wrong", Hex("1111110404050404"), false},
        {"first pad byte wrong", Hex("0708080808080808"), false},
        {"shorter than a block", Hex("01"), false},
    };
    for (const auto &c : cases) {
        uint64_t length = 0;
        EXPECT_EQ(CheckPkcs5Padding(c.data.data(), 8, c.data.size(), &length), c.good) << c.name;
    }
}

TEST(RandomFill, FillsWhatIsAskedAndRefusesNothing)
{
    uint8_t seven[7] = {};
    bool changed = false;
    // A correct generator may return zeros, so up to four draws are allowed before unchanged bytes
    // count as a failure.
    for (int i = 0; i < 4 && !changed; ++i) {
        EXPECT_EQ(RandomFill(seven, 7), 7u);
        for (uint8_t b : seven)
            changed |= b != 0;
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(RandomFill(seven, 0), 0u);
    // The result is the number of bytes filled, so a null buffer gives 0 whatever length is asked
    // for.
    EXPECT_EQ(RandomFill(nullptr, 7), 0u);

    // More than one generator request, and two draws differ.
    std::vector<uint8_t> a(5000), b(5000);
    EXPECT_EQ(RandomFill(a.data(), 5000), 5000u);
    EXPECT_EQ(RandomFill(b.data(), 5000), 5000u);
    EXPECT_NE(a, b);
    // Looks only at the end of the buffer, to show that the later requests are written there too.
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 4000, a.end()), std::vector<uint8_t>(1000, 0));

    unsigned char c[16] = {};
    // This wrapper follows the Mbed TLS callback convention, where 0 means success, unlike
    // RandomFill, which returns a count.
    EXPECT_EQ(RandomFillForMbedtls(nullptr, c, sizeof c), 0);
}

TEST(MaskedCompare, ComparesMaskedBytes)
{
    const uint8_t a[3] = {0x12, 0x34, 0x56};
    const uint8_t b[3] = {0x1F, 0x34, 0x50};
    const uint8_t high[3] = {0xF0, 0xFF, 0xF0};
    const uint8_t all[3] = {0xFF, 0xFF, 0xFF};
    // Under this mask both sides become 10 34 50, so the differing low halves are ignored.
    EXPECT_EQ(MaskedCompare(a, b, 3, high), 0);
    // The first difference decides, 12 against 1F. The last bytes, 56 against 50, would give the
    // opposite sign.
    EXPECT_LT(MaskedCompare(a, b, 3, all), 0);
    EXPECT_GT(MaskedCompare(b, a, 3, all), 0);
    EXPECT_EQ(MaskedCompare(a, b, 0, all), 0);
}

} // namespace
