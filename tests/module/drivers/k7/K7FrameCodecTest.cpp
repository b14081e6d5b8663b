// The control-pipe frames of the first token model, host side.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/k7/K7FrameCodec.h"

using k7frame::AnswerAssembler;
using Step = AnswerAssembler::Step;

namespace {

using Frame = std::vector<uint8_t>;

// Builds a 64-byte answer whose header is three big-endian 16-bit fields: total, offset and chunk,
// so (70, 58, 12) starts 00 46 00 3A 00 0C. The chunk field is written as given while the fill
// stops at byte 64, which lets a test announce more than the 58 bytes a frame can hold.
Frame AnswerFrame(uint16_t total, uint16_t offset, uint16_t chunk, uint8_t fill = 0xAB)
{
    Frame f(64, 0);
    f[0] = static_cast<uint8_t>(total >> 8);
    f[1] = static_cast<uint8_t>(total);
    f[2] = static_cast<uint8_t>(offset >> 8);
    f[3] = static_cast<uint8_t>(offset);
    f[4] = static_cast<uint8_t>(chunk >> 8);
    f[5] = static_cast<uint8_t>(chunk);
    for (size_t i = 0; i < chunk && 6 + i < 64; ++i)
        f[6 + i] = fill;
    return f;
}

TEST(K7FrameCodec, CommandsAreCutIntoPiecesOf58)
{
    std::vector<uint8_t> five = {0x80, 0xEA, 0x00, 0x00, 0x08};
    uint8_t frame[64];
    EXPECT_EQ(k7frame::BuildFrame(five.data(), five.size(), 0, frame), 5u);
    const uint8_t header[] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x05};
    EXPECT_EQ(std::memcmp(frame, header, 6), 0);
    EXPECT_EQ(std::memcmp(frame + 6, five.data(), 5), 0);
    for (size_t i = 11; i < 64; ++i)
        ASSERT_EQ(frame[i], 0) << i;

    std::vector<uint8_t> long130(130);
    for (size_t i = 0; i < long130.size(); ++i)
        long130[i] = static_cast<uint8_t>(i);
    // 130 bytes split as 58 + 58 + 14. Every value stays below 256, so checking the low header
    // bytes is enough, and since byte i of the command holds i, frame[6] must equal the offset.
    const size_t offsets[] = {0, 58, 116}, chunks[] = {58, 58, 14};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(k7frame::BuildFrame(long130.data(), long130.size(), offsets[i], frame), chunks[i]);
        EXPECT_EQ(frame[1], 130);
        EXPECT_EQ(frame[3], offsets[i]);
        EXPECT_EQ(frame[5], chunks[i]);
        EXPECT_EQ(frame[6], offsets[i]);
    }
}

class K7AssemblerTest : public ::testing::Test {
protected:
    Step Feed(const Frame &f, uint32_t transferred = 64) { return assembler_.Accept(f.data(), transferred); }

    // Must stay declared before assembler_, which is built from its data pointer; members
    // initialise in declaration order.
    Frame lastSent_ = AnswerFrame(5, 0, 5, 0x11);
    uint8_t answer_[100] = {};
    AnswerAssembler assembler_{lastSent_.data(), answer_, sizeof answer_};
};

TEST_F(K7AssemblerTest, BusyEchoAndEmptyFramesAreSkippedThenPiecesJoin)
{
    // Only the count of 2 differs from the all-zero frame fed below, which is ignored at 64 bytes.
    EXPECT_EQ(Feed(Frame(64, 0), 2), Step::Busy);
    EXPECT_EQ(Feed(lastSent_), Step::Ignored);
    EXPECT_EQ(Feed(AnswerFrame(0, 0, 0)), Step::Ignored);
    EXPECT_EQ(Feed(AnswerFrame(70, 0, 58, 0x01)), Step::Piece);
    // 58 + 12 reaches the total of 70; answer_[57] and answer_[58] lie on either side of the seam.
    EXPECT_EQ(Feed(AnswerFrame(70, 58, 12, 0x02)), Step::Complete);
    EXPECT_EQ(assembler_.Length(), 70u);
    EXPECT_EQ(answer_[57], 0x01);
    EXPECT_EQ(answer_[58], 0x02);
}

TEST_F(K7AssemblerTest, AnEchoAfterTheFirstAnswerFrameIsAPiece)
{
    // A frame equal to the one sent, once the answer has begun, is data.
    EXPECT_EQ(Feed(AnswerFrame(0, 0, 0)), Step::Ignored);
    // The same frame is skipped when it comes first; here its 5 of 5 bytes complete the answer at
    // once.
    EXPECT_EQ(Feed(lastSent_), Step::Complete);
    EXPECT_EQ(assembler_.Length(), 5u);
}

TEST_F(K7AssemblerTest, TheTwentyFirstIgnoredFrameBreaksTheExchange)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Feed(AnswerFrame(10, 0, 0)), Step::Ignored) << i;
    EXPECT_EQ(Feed(AnswerFrame(10, 0, 0)), Step::Broken);
}

TEST(K7Assembler, FramesThatBreakTheRulesAreRefused)
{
    struct Case {
        const char *what;
        Frame frame;
        uint64_t capacity;
        uint32_t transferred = 64;
    };
    // The 59-byte chunk fits both its total and the buffer, so only the 58 limit can refuse it.
    // The last case delivers the header and 19 of 20 bytes.
    const Case cases[] = {
        {"offset 10 before any byte", AnswerFrame(20, 10, 10), 100},
        {"chunk over 58", AnswerFrame(100, 0, 59), 100},
        {"past the caller's buffer", AnswerFrame(40, 0, 40), 30},
        {"past the announced total", AnswerFrame(20, 0, 30), 100},
        {"shorter than its chunk", AnswerFrame(20, 0, 20), 100, 6 + 19},
    };
    // Matches none of the cases, so none can be skipped as an echo.
    const Frame sent(64, 0x77);
    for (const Case &c : cases) {
        uint8_t answer[100] = {};
        AnswerAssembler assembler(sent.data(), answer, c.capacity);
        EXPECT_EQ(assembler.Accept(c.frame.data(), c.transferred), Step::Broken) << c.what;
    }
}

} // namespace
