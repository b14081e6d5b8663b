// A client's raw command bytes read into one command: the length forms,
// the Le rule and the refusals.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/RawApduParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts n counting bytes 00, 01, 02 and so on between head and tail, starting again at 00 after FF.
// The known pattern lets the test see whether the data was taken from the right offset.
Bytes WithData(Bytes head, size_t n, Bytes tail = {})
{
    for (size_t i = 0; i < n; ++i)
        head.push_back(static_cast<uint8_t>(i));
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// When ok is false, lc and le are not looked at.
struct ParseCase {
    const char *name;
    Bytes bytes;
    bool ok;
    uint64_t lc;
    uint64_t le;
};

// One table covers accepted and refused forms. A zero fifth byte followed by two more length bytes
// gives the extended form, so 00 01 00 means 256 data bytes. What remains after the data is Le, of
// at most three bytes: 00 10 00 is 0x1000.
TEST(RawApduParser, LengthFormsAndTheLeRule)
{
    const ParseCase cases[] = {
        {"bare header", {0x00, 0x84, 0x00, 0x00}, true, 0, 0},
        {"header and zero length", {0x00, 0x84, 0x00, 0x00, 0x00}, true, 0, 0},
        {"five bytes ending non-zero", {0x00, 0x84, 0x00, 0x00, 0x08}, false, 0, 0},
        {"Le after a zero length", {0x00, 0x84, 0x00, 0x00, 0x00, 0x08}, true, 0, 8},
        {"short data", WithData({0x00, 0xA4, 0x04, 0x00, 0x10}, 16), true, 16, 0},
        {"short data and Le 0", WithData({0x00, 0xA4, 0x04, 0x00, 0x10}, 16, {0x00}), true, 16, 0},
        {"short data and Le", WithData({0x00, 0xB0, 0x00, 0x00, 0x02}, 2, {0x20}), true, 2, 0x20},
        {"two Le bytes", WithData({0x00, 0xB0, 0x00, 0x00, 0x02}, 2, {0x01, 0x00}), true, 2, 0x100},
        {"three Le bytes", WithData({0x00, 0xB0, 0x00, 0x00, 0x02}, 2, {0x00, 0x10, 0x00}), true, 2, 0x1000},
        {"extended data", WithData({0x80, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x00}, 256), true, 256, 0},
        {"extended data and Le 00 00", WithData({0x80, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x00}, 256, {0x00, 0x00}), true,
         256, 0},
        {"four trailing bytes", WithData({0x00, 0xA4, 0x04, 0x00, 0x02}, 2, {0, 0, 0, 0}), false, 0, 0},
        {"length past the bytes", WithData({0x00, 0xA4, 0x04, 0x00, 0x10}, 8), false, 0, 0},
        {"extended length past the bytes", WithData({0x80, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x00}, 200), false, 0, 0},
        {"three bytes", {0x00, 0x84, 0x00}, false, 0, 0},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The command starts out filled with other values, including one data byte, so a field
        // that the parser leaves alone shows up.
        CApduCommand command(1, 2, 3, 4, 1, c.bytes.data(), 9);
        ASSERT_EQ(ParseRawApdu(c.bytes.data(), c.bytes.size(), &command), c.ok ? CKR_OK : CKR_ARGUMENTS_BAD);
        // A refusal must also empty the command, so that a caller cannot send the old data by
        // mistake.
        if (!c.ok) {
            EXPECT_EQ(command.Lc, 0u);
            EXPECT_TRUE(command.Data.empty());
            continue;
        }
        EXPECT_EQ(command.Cla, c.bytes[0]);
        EXPECT_EQ(command.Ins, c.bytes[1]);
        EXPECT_EQ(command.P1, c.bytes[2]);
        EXPECT_EQ(command.P2, c.bytes[3]);
        EXPECT_EQ(command.Lc, c.lc);
        EXPECT_EQ(command.Le, c.le);
        ASSERT_EQ(command.Data.size(), c.lc);
        // The data must start at 00; an offset wrong by one, such as taking in a length byte,
        // would break the count.
        for (size_t i = 0; i < c.lc; ++i)
            ASSERT_EQ(command.Data[i], static_cast<uint8_t>(i));
    }
}

TEST(RawApduParser, NullBytesOrCommandAreRefused)
{
    CApduCommand command;
    const uint8_t header[4] = {0x00, 0x84, 0x00, 0x00};
    EXPECT_EQ(ParseRawApdu(nullptr, 4, &command), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ParseRawApdu(header, 4, nullptr), CKR_ARGUMENTS_BAD);
}

// A length no command can have is refused from the header alone: a 5-byte
// buffer said to be 2^32 + 5 bytes long is never read past its end.
TEST(RawApduParser, ALengthNoCommandCanHaveIsRefused)
{
    CApduCommand command;
    const uint8_t shortCase[5] = {0x00, 0x84, 0x00, 0x00, 0x00};
    // Cut to 32 bits this length would be 5, and the five bytes alone are a valid command, so the
    // check has to be made on the full 64 bits.
    EXPECT_EQ(ParseRawApdu(shortCase, (uint64_t{1} << 32) + 5, &command), CKR_ARGUMENTS_BAD);
    // The longest form is a 4-byte header, 3 length bytes, 65535 data bytes and 3 for Le, 65545 in
    // all. This is one more.
    EXPECT_EQ(ParseRawApdu(shortCase, 4 + 3 + 65535 + 3 + 1, &command), CKR_ARGUMENTS_BAD);
}

} // namespace
