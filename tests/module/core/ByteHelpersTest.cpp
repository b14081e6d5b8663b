/*
 * Checks the helpers for blank-padded fields, hex text, byte reversal and unaligned integer reads.
 * Fields start out filled with a marker letter, so a refused PadCopy can be seen to have written
 * nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ByteHelpers.h"

TEST(PadCopy, FillsFieldWithBlanksAndNoTerminator)
{
    struct Case {
        const char *text;
        size_t width;
        bool ok;
        std::string field;  // expected field after the call (starts as all 'x')
    } cases[] = {
        {"abc", 8, true, "abc     "},
        {"", 4, true, "    "},
        {"exactly8", 8, true, "exactly8"},
        {"toolong!!", 8, false, "xxxxxxxx"},
    };
    for (const auto &c : cases) {
        std::string field(c.width, 'x');
        EXPECT_EQ(PadCopy(reinterpret_cast<uint8_t *>(field.data()), c.text, c.width), c.ok) << c.text;
        EXPECT_EQ(field, c.field) << c.text;
    }
}

TEST(PadCopy, RefusesThirtyThreeCharactersInThirtyTwo)
{
    uint8_t field[32];
    std::memset(field, 'z', sizeof field);
    EXPECT_FALSE(PadCopy(field, std::string(33, 'a').c_str(), sizeof field));
    for (uint8_t b : field)
        EXPECT_EQ(b, 'z');
}

TEST(BytesToHex, UpperCaseWithTerminatorAndCapacityCheck)
{
    const uint8_t data[] = {0x0A, 0xFF};
    char out[8] = {};
    // The size is the capacity going in and the text length coming out: two bytes need four digits
    // and a terminator, hence 5 in and 4 out.
    uint32_t size = 5;
    ASSERT_TRUE(BytesToHex(data, 2, out, &size));
    EXPECT_STREQ(out, "0AFF");
    EXPECT_EQ(size, 4u);

    // Room for the digits but not for the terminator is refused.
    size = 4;
    EXPECT_FALSE(BytesToHex(data, 2, out, &size));
    EXPECT_EQ(size, 4u);
    EXPECT_FALSE(BytesToHex(nullptr, 2, out, &size));
    EXPECT_FALSE(BytesToHex(data, 2, nullptr, &size));
}

TEST(ReverseBytes, ReversesInPlace)
{
    uint8_t odd[] = {1, 2, 3};
    ReverseBytes(odd, 3);
    EXPECT_EQ(odd[0], 3);
    EXPECT_EQ(odd[1], 2);
    EXPECT_EQ(odd[2], 1);

    uint8_t even[] = {1, 2, 3, 4};
    ReverseBytes(even, 4);
    EXPECT_EQ(even[0], 4);
    EXPECT_EQ(even[3], 1);

    uint8_t one[] = {7};
    ReverseBytes(one, 1);
    // Length 0 must leave the buffer alone.
    ReverseBytes(one, 0);
    EXPECT_EQ(one[0], 7);
}

TEST(ReadIntegers, HostOrderAtUnalignedAddresses)
{
    // The aligned array makes the odd offsets truly unaligned. The expected values are
    // little-endian: 00 00 FE FF at offset 3 reads as 0xFFFE0000.
    alignas(8) const uint8_t bytes[] = {0xEE, 0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF};
    EXPECT_EQ(ReadUInt32(bytes + 1), 1u);
    EXPECT_EQ(ReadUInt16(bytes + 5), 0xFFFEu);
    EXPECT_EQ(ReadInt32(bytes + 3), static_cast<int32_t>(0xFFFE0000u));
}
