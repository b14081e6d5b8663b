/*
 * Pins the card's DES, two-key 3DES and MAC to fixed results, so a change in key order, padding or
 * chaining shows up here first. The test host's separate MAC is held to the same value, and inputs
 * of a wrong size must give no result.
 */
#include <gtest/gtest.h>

#include "CardHost.h"
#include "card/CardCrypto.h"

using cardtest::Bytes;
using cardtest::Hex;

namespace {

// A refused MAC becomes an empty vector, so the comparison fails without reading an empty
// optional.
Bytes ToBytes(const std::optional<std::array<uint8_t, 8>>& mac) {
    return mac ? Bytes(mac->begin(), mac->end()) : Bytes{};
}

TEST(CardCrypto, MatchesFixedVectors) {
    emucard::CardCrypto crypto;
    ASSERT_TRUE(crypto.Ready());
    const auto des = crypto.DesEcb(Hex("133457799BBCDFF1"), Hex("0123456789ABCDEF"), true);
    ASSERT_TRUE(des);
    EXPECT_EQ(Bytes(des->begin(), des->end()), Hex("85E813540F0AB405"));

    const Bytes sm = Hex("00112233445566778899AABBCCDDEEFF");
    const auto tdes = crypto.Des3Ecb(sm, Hex("0123456789ABCDEF1122334455667788"), true);
    ASSERT_TRUE(tdes);
    EXPECT_EQ(Bytes(tdes->begin(), tdes->end()), Hex("4CD648347C7C41F1496BD7A351364453"));

    // The MAC chain starts from this value, and the key's length, 8 or 16 bytes, picks the
    // algorithm.
    const Bytes iv = Hex("0102030405060708");
    // MAC algorithm 1 over a 7-byte erase header (one padded block).
    EXPECT_EQ(ToBytes(crypto.Mac(Hex("4D4143204B455931"), iv, Hex("84EE0000063F00"))), Hex("A5B761EEE0292BA6"));
    Bytes data(29);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    // Retail MAC (algorithm 3) over 29 bytes.
    EXPECT_EQ(ToBytes(crypto.Mac(sm, iv, data)), Hex("EEFA73F17E785FD0"));
    // The test host's own DES agrees with the card's.
    EXPECT_EQ(cardtest::HostMac(sm, iv, data), Hex("EEFA73F17E785FD0"));
}

TEST(CardCrypto, RefusesWrongSizes) {
    emucard::CardCrypto crypto;
    EXPECT_FALSE(crypto.DesEcb(Hex("0102030405060708"), Hex("01020304"), true));
    // The key is at fault here: eight bytes where two-key 3DES needs sixteen.
    EXPECT_FALSE(crypto.Des3Ecb(Hex("0102030405060708"), Hex("0102030405060708"), true));
    EXPECT_FALSE(crypto.Mac(Hex("010203"), Hex("0000000000000000"), Hex("00")));
}

}  // namespace
