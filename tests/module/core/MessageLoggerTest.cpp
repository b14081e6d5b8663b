/*
 * Compares the text of the hex dump, the logger and the function tracer with exact strings. Pid
 * and Counting supply the parts that vary: the process and thread prefix, and input bytes that
 * print as consecutive letters. The logger is one shared instance, so a line or setting left by
 * one step is still there for the next. Tracers share CallDepthCounter, so the expected depths
 * hold only when no other tracer is alive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ipc/CallDepth.h"
#include "core/HexDump.h"
#include "core/MessageLogger.h"
#include "core/MessageLoggerFuncInOut.h"

namespace {

std::string Pid()
{
    return "[" + std::to_string(getpid()) + "-" + std::to_string(gettid()) + "] ";
}

// Byte i is 0x41 + i, so 17 bytes run from A to 0x51, which prints as Q.
std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(0x41 + i);
    return out;
}

TEST(HexDump, LineShapes)
{
    const std::string full =
        "    41 42 43 44 45 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50     ABCDEFGHIJKLMNOP\n";
    EXPECT_EQ(FormatHexDump(Counting(16).data(), 16), full);
    // The second line holds one byte. 15 missing cells of 3 columns, 2 for the dash and its space,
    // and 1 after 51 make 48 spaces; with the 4 before Q, the character lands in column 58, as on
    // a full line. A partial line ends without a newline.
    EXPECT_EQ(FormatHexDump(Counting(17).data(), 17),
              full + "    51" + std::string(3 * 15 + 2 + 1, ' ') + "    Q");
    EXPECT_EQ(FormatHexDump(Counting(9).data(), 9),
              "    41 42 43 44 45 46 47 48 - 49 " + std::string(3 * 7, ' ') + "    ABCDEFGHI");
    EXPECT_EQ(FormatHexDump(Counting(1).data(), 0), "");

    // The first three bytes must show as dots, while 0x20 shows as the space it is.
    const uint8_t odd[] = {0x00, 0x7F, 0x80, 0x20};
    const std::string line = FormatHexDump(odd, sizeof odd);
    EXPECT_EQ(line.substr(line.size() - 4), "... ");
    // Every line, partial or not, puts its characters in the same column.
    const size_t charColumn = full.size() - 1 - 16;
    for (size_t n : {1u, 5u, 8u, 12u, 15u})
        EXPECT_EQ(FormatHexDump(Counting(n).data(), n).size(), charColumn + n) << n;
}

TEST(MessageLogger, LinePrefixesAndCut)
{
    char buffer[64];
    MessageLogger::FormatPrefix(MessageLogger::kLevelError, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), Pid() + "ERR: ");
    MessageLogger::FormatPrefix(MessageLogger::kLevelWarning, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), Pid() + "WRN: ");

    MessageLogger &logger = MessageLogger::Instance();
    EXPECT_EQ(&logger, &MessageLogger::Instance());
    logger.Log("value %d of %s", 7, "x");
    EXPECT_EQ(std::string(logger.Line()), Pid() + "value 7 of x");

    // Longer than the line buffer, so the text must be cut with room left for the terminating
    // zero.
    const std::string longText(2000, 'y');
    logger.Log("%s", longText.c_str());
    EXPECT_EQ(std::strlen(logger.Line()), MessageLogger::kLineBytes - 1);

    // Copied, so that the comparison below is with the old text and not with the logger's own
    // buffer. An empty format must leave the previous line in place.
    const std::string before = logger.Line();
    const char *empty = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    logger.Log(empty);
#pragma GCC diagnostic pop
    EXPECT_EQ(logger.Line(), before);

    logger.Configure("trace.log", 3);
    EXPECT_EQ(logger.Name(), "trace.log");
    const uint8_t data[] = {1, 2, 3};
    logger.LogHex("dump", data, sizeof data);
    // Only the title is kept as the line; the dumped bytes do not show up in it.
    EXPECT_EQ(std::string(logger.Line()), Pid() + "dump");
}

TEST(MessageLoggerFuncInOut, NamesAndLines)
{
    MessageLoggerFuncInOut unnamed(nullptr, false);
    EXPECT_STREQ(unnamed.Name(), "Function_Name_Not_Define");
    EXPECT_EQ(unnamed.EntryLine(), Pid() + "FUNC -> Function_Name_Not_Define()\n");
    EXPECT_EQ(unnamed.ExitLine(), Pid() + "FUNC <- Function_Name_Not_Define()\n");

    MessageLoggerFuncInOut empty("", true);
    EXPECT_STREQ(empty.Name(), "Function_Name_Not_Define");
    EXPECT_EQ(empty.Depth(), 2) << "an inner tracer shows itself one level deeper";

    const std::string longName(300, 'n');
    MessageLoggerFuncInOut cut(longName.c_str(), true);
    EXPECT_EQ(std::strlen(cut.Name()), MessageLoggerFuncInOut::kNameBytes - 1);
}

TEST(MessageLoggerFuncInOut, DepthIsCappedAndRestored)
{
    const uint64_t before = CallDepthCounter;
    {
        std::vector<std::unique_ptr<MessageLoggerFuncInOut>> nested;
        for (int i = 0; i < 5; ++i)
            nested.push_back(std::make_unique<MessageLoggerFuncInOut>("f", false));
        // The fifth tracer meets the cap and shows 4 again, yet the counter must still return to
        // its starting value.
        const int64_t expected[] = {1, 2, 3, 4, 4};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(nested[i]->Depth(), expected[i]);
        }
        // Depth 4 is indented by 12 spaces, which is four for each level beyond the first: (4 - 1)
        // * 4.
        EXPECT_EQ(nested[4]->EntryLine(), Pid() + "FUNC " + std::string(12, ' ') + "-> f()\n");
        // Destroys the newest tracer first, as nested scopes would; the vector's own destructor
        // does not promise that order.
        while (!nested.empty())
            nested.pop_back();
    }
    EXPECT_EQ(CallDepthCounter, before);
}

} // namespace
