// The helpers beside the DES routines, and the wiping buffer the drivers
// keep secrets in.
#include <gtest/gtest.h>

#include "core/SecureBuffer.h"
#include "drivers/SoftCryptoHelpers.h"
#include "support/FakeCard.h"

namespace {

using fake::Bytes;

// Checks the key, text, number and padding helpers against the fake card's DES routines or values
// worked out by hand, then the buffer that zeroes what it drops. The tests share no state and work
// on small local arrays. For key derivation, the first eight output bytes must be the data
// encrypted with triple DES under the 16-byte key, and the last eight the same for the data with
// its bits inverted.
TEST(SoftCryptoHelpers, KeyDerivationAgainstMbedTls)
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes data = {0xF0, 0x0F, 0xAA, 0x55, 0x01, 0x80, 0x7F, 0x00};
    uint8_t out[16];
    EXPECT_EQ(DiversifyKey(key, data.data(), out), 1);
    Bytes inverted(8);
    for (int i = 0; i < 8; ++i)
        inverted[i] = static_cast<uint8_t>(~data[i]);
    EXPECT_EQ(Bytes(out, out + 8), fake::Des3Ecb(key, data, true));
    EXPECT_EQ(Bytes(out + 8, out + 16), fake::Des3Ecb(key, inverted, true));

    uint8_t halves[8];
    XorKeyHalves(key, halves);
    // Key bytes 0 and 8 meet here: 1 ^ 9 = 8.
    EXPECT_EQ(halves[0], 1 ^ 9);
}

TEST(SoftCryptoHelpers, KeyChainChangesTheKeyPerBlock)
{
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const Bytes plain(16, 0x42); // two equal blocks
    Bytes out(16);
    DesKeyChainEncrypt(plain.data(), out.data(), key, 16);
    uint8_t next[8];
    // The second block's key is the first block's ciphertext XORed with the first key, which is
    // why two equal plaintext blocks must encrypt differently.
    for (int i = 0; i < 8; ++i)
        next[i] = out[i] ^ key[i];
    uint8_t ref[8];
    fake::DesEcb(key, plain.data(), ref, true);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(ref, ref + 8));
    fake::DesEcb(next, plain.data() + 8, ref, true);
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(ref, ref + 8));
    EXPECT_NE(Bytes(out.begin(), out.begin() + 8), Bytes(out.begin() + 8, out.end()));
}

TEST(SoftCryptoHelpers, TextAndNumbers)
{
    // Two digits and the terminator, which the string comparison below relies on.
    char hex[3];
    const uint8_t byte = 0x5A;
    EXPECT_EQ(BytesToUpperHex(&byte, hex, 1), 1);
    EXPECT_STREQ(hex, "5A");

    uint8_t bytes[2] = {};
    // Five digits make two whole pairs and the odd "c" is dropped. The result is the first decoded
    // byte, not a count.
    EXPECT_EQ(HexToBytes("a1B2c", bytes, 5), 0xA1);
    EXPECT_EQ(bytes[1], 0xB2);
    EXPECT_EQ(HexToBytes("zz", bytes, 2), 0);

    uint8_t be[4];
    UInt64ToBytesBE(0x01020304, be, 4);
    EXPECT_EQ(Bytes(be, be + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(BytesToUInt64BE(be, 4), 0x01020304u);
    EXPECT_EQ(BytesEqual(be, be, 4), 1);

    uint8_t digits[3] = {9, 9, 9};
    EXPECT_EQ(ToDigits(1234, digits, 3, 10, false), 3u); // bounded by the room given
    // Digits come least significant first, so 1234 in three places keeps 4, 3, 2 and loses the
    // leading 1; reading them back gives 234.
    EXPECT_EQ(Bytes(digits, digits + 3), (Bytes{4, 3, 2}));
    EXPECT_EQ(FromDigits(digits, 3, 10, false), 234u);
    EXPECT_EQ(ToDigits(5, digits, 3, 1, false), 0u);

    uint8_t units[7] = {1, 2, 3, 4, 5, 6, 7};
    ReverseUnits(units, 7, 2);
    // Three whole units of two swap places, while the seventh byte fills no unit and stays where
    // it is.
    EXPECT_EQ(Bytes(units, units + 7), (Bytes{5, 6, 3, 4, 1, 2, 7}));
}

TEST(SoftCryptoHelpers, Pkcs5)
{
    uint8_t buffer[16] = {};
    // 13 bytes need three more to reach 16, and the padding is written at the pointer given, not
    // 13 bytes beyond it.
    EXPECT_EQ(Pkcs5Pad(buffer, 8, 13, 16), 1);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{3, 3, 3}));
    EXPECT_EQ(Pkcs5Pad(buffer, 8, 16, 16), 0); // a whole block would not fit
    EXPECT_EQ(Pkcs5Pad(nullptr, 8, 1, 16), 0);

    const uint8_t padded[8] = {1, 2, 3, 4, 4, 4, 4, 4};
    uint64_t length = 0;
    EXPECT_EQ(Pkcs5Unpad(padded, 8, 8, &length), 1);
    EXPECT_EQ(length, 4u);
    // A last byte of 9 claims more padding than a block of 8 can hold.
    const uint8_t bad[8] = {0, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(Pkcs5Unpad(bad, 8, 8, &length), 0);
}

TEST(SecureBuffer, WipesWhatItDrops)
{
    SecureBuffer secret{1, 2, 3, 4, 5, 6};
    // Taken before the shrink, since the dropped bytes can no longer be reached through the
    // buffer's own size.
    const uint8_t *storage = secret.data();
    secret.resize(2);
    // The dropped tail is zero in the storage the buffer still owns.
    EXPECT_EQ(storage[2], 0);
    EXPECT_EQ(storage[5], 0);
    EXPECT_EQ(secret.size(), 2u);

    secret.Wipe();
    EXPECT_EQ(secret[0], 0);
    // Wiping zeroes the content but keeps the length, unlike the move below, which leaves its
    // source empty.
    EXPECT_EQ(secret.size(), 2u);

    const uint8_t pin[] = {'9', '9'};
    secret.Assign(pin, sizeof pin);
    SecureBuffer copy = secret;
    EXPECT_TRUE(copy == secret);
    SecureBuffer moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved[1], '9');
}

} // namespace
