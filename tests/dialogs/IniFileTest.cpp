/*
 * Checks the INI reader and writer and the text helpers next to them. A table of small texts is
 * loaded and one key of each is looked up; further tests build sections by hand, write them out
 * and load them again. Loading takes either a text as a character pointer or a path as a
 * std::string, so the argument's type decides which is tested. A missing key is reported through a
 * sentinel string, not an empty one. The tests on disk write a file of their own for each test and
 * process.
 */
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "multilang/IniFile.h"
#include "multilang/IniText.h"

using kelvo::IniFile;
using kelvo::IniSection;

namespace {

// One text with one lookup. The lookup is made even when the load is refused, so such a row also
// fixes what was kept up to the faulty line.
struct IniCase {
    const char *name;
    const char *text;
    bool loads;
    const char *section;
    const char *key;
    const char *value; // null: the key must read as missing
};

// The texts are C++ literals, so each backslash of the INI text is doubled here. In
// four_backslashes the text holds four, which shrink to one; in doubled_backslash_keeps_letter two
// become one and the n stays a letter. Lines end at the line feed alone, so crlf_line_ends keeps a
// carriage return in its value. Of a repeated key the first value stays, though the load reports
// failure.
const IniCase kCases[] = {
    {"split_at_first_equals", "[s]\na=b=c\n", true, "s", "a", "b=c"},
    {"key_trimmed_value_kept", "[s]\n  key \t=  v  \n", true, "s", "key", "  v  "},
    {"hash_inside_value", "[s]\nkey=value #note\n", true, "s", "key", "value #note"},
    {"indented_comment", "[s]\n   # k=v\n\t;x=y\n", true, "s", "k", nullptr},
    {"text_after_header", "[main] trailing\nk=1\n", true, "main", "k", "1"},
    {"two_closing_brackets", "[a]b]\nk=1\n", true, "a]b", "k", "1"},
    {"blanks_inside_brackets", "[ s ]\nk=1\n", true, " s ", "k", "1"},
    {"escape_line_feed", "[s]\nk=a\\nb\n", true, "s", "k", "a\nb"},
    {"escapes_cr_tab", "[s]\nk=\\r\\t\n", true, "s", "k", "\r\t"},
    {"four_backslashes", "[s]\nk=a\\\\\\\\b\n", true, "s", "k", "a\\b"},
    {"doubled_backslash_keeps_letter", "[s]\nk=a\\\\nb\n", true, "s", "k", "a\\nb"},
    {"crlf_line_ends", "[s]\r\nk=v\r\n", true, "s", "k", "v\r"},
    {"empty_key", "[s]\n=v\n", true, "s", "", "v"},
    {"last_line_without_lf", "[s]\nk=v", true, "s", "k", "v"},
    {"line_without_equals_ignored", "[s]\njust words\nk=v\n", true, "s", "just words", nullptr},
    {"missing_key", "[s]\nk=v\n", true, "s", "other", nullptr},
    {"duplicate_key_refused", "[s]\nk=1\nk=2\n", false, "s", "k", "1"},
    {"duplicate_across_merged_sections", "[s]\nk=1\n[t]\n[s]\nk=2\n", false, "s", "k", "1"},
    {"merged_sections", "[s]\na=1\n[t]\nx=0\n[s]\nb=2\n", true, "s", "b", "2"},
    {"empty_header_refused", "[s]\nk=1\n[]\nm=2\n", false, "s", "k", "1"},
    {"header_without_bracket", "[open\nk=1\n", true, "open", "k", "1"},
    {"pair_before_any_header_refused", "k=1\n[s]\n", false, "s", "k", nullptr},
    {"blank_lines_skipped", "\n\n[s]\n\n   \nk=v\n\n", true, "s", "k", "v"},
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the struct's raw bytes.
void PrintTo(const IniCase &c, std::ostream *os)
{
    *os << c.name;
}

class IniTextCase : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniTextCase, LoadsAndLooksUp)
{
    const IniCase &c = GetParam();
    IniFile doc;
    // Not fatal, so the lookup below still runs when the load result is wrong or the text is
    // refused.
    EXPECT_EQ(doc.Load(c.text), c.loads);
    IniSection *section = doc.GetSection(c.section);
    // A section that does not exist counts as a missing key, as in pair_before_any_header_refused,
    // where nothing is stored before the load stops.
    if (!c.value && !section)
        return;
    ASSERT_NE(section, nullptr);
    const std::string got = section->GetString(c.key);
    if (c.value)
        EXPECT_EQ(got, c.value);
    else
        EXPECT_TRUE(kelvo::IsMissing(got)) << got;
}

// The name becomes part of the test's name, so each row of the table needs a different one.
INSTANTIATE_TEST_SUITE_P(Texts, IniTextCase, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(IniFile, MissingKeySentinelIsFortyCharacters)
{
    IniSection s("x");
    const std::string got = s.GetString("absent");
    EXPECT_EQ(got, "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC");
    EXPECT_EQ(got.size(), 40u);
    EXPECT_TRUE(kelvo::IsMissing(got));
    // The whole sentinel must match; without its last character it is an ordinary value.
    EXPECT_FALSE(kelvo::IsMissing(got.substr(0, 39)));
}

TEST(IniFile, ValuesByIdUseSignedDecimalKeys)
{
    IniSection s("strings");
    EXPECT_TRUE(s.AddKeyValue(1017ul, "press"));
    EXPECT_FALSE(s.AddKeyValue(1017ul, "again"));
    EXPECT_EQ(s.GetString("1017"), "press");
    EXPECT_EQ(s.GetString(1017ul), "press");
    // The id is read as a signed 32-bit number even where unsigned long is wider, so 0xFFFFFFFF is
    // stored under "-1" and not "4294967295".
    EXPECT_TRUE(s.AddKeyValue(0xFFFFFFFFul, "minus one"));
    EXPECT_EQ(s.GetString("-1"), "minus one");
}

TEST(IniFile, SetStringReplaces)
{
    IniSection s("s");
    s.AddKeyValue("k", "old");
    // Unlike AddKeyValue, which refuses a key that exists, this overwrites it, and it adds one
    // that does not.
    EXPECT_TRUE(s.SetString("k", "new"));
    EXPECT_TRUE(s.SetString("n", "added"));
    EXPECT_EQ(s.GetString("k"), "new");
    EXPECT_EQ(s.GetString("n"), "added");
}

TEST(IniFile, OutputCountsAndWritesInNameOrder)
{
    IniFile doc;
    // An empty document needs 0 bytes, not 1 for a terminator.
    EXPECT_EQ(doc.Output(nullptr), 0u);
    doc.CreateSection("b")->AddKeyValue("y", "2");
    IniSection *a = doc.CreateSection("a");
    a->AddKeyValue("x", "1");
    a->AddKeyValue("w", "");
    // Creating a section that exists returns the existing one with its keys; an empty name gives
    // null, in line with the refused empty header.
    EXPECT_EQ(doc.CreateSection("a"), a);
    EXPECT_EQ(doc.CreateSection(""), nullptr);

    const std::string expected = "[a]\r\nw=\r\nx=1\r\n[b]\r\ny=2\r\n";
    const size_t size = doc.Output(nullptr);
    // The count includes the terminating zero: the text has 24 characters, so 25 are needed.
    // Fatal, because the buffer is sized by this number.
    ASSERT_EQ(size, expected.size() + 1);
    // Filled with a visible character, so a terminator that was not written would show up in the
    // comparison.
    std::vector<char> buffer(size, '#');
    EXPECT_EQ(doc.Output(buffer.data()), size);
    EXPECT_EQ(std::string(buffer.data()), expected);
    EXPECT_EQ(IniSection("empty").Output(nullptr), 0u);
}

// Output ends lines with CR LF while loading splits at LF alone, so "v" comes back as "v\r".
// Section and key names are not affected.
TEST(IniFile, OutputThenLoadKeepsKeysButValuesGainCarriageReturn)
{
    IniFile doc;
    doc.CreateSection("s")->AddKeyValue("k", "v");
    doc.CreateSection("t")->AddKeyValue("m", "n");
    std::vector<char> buffer(doc.Output(nullptr));
    doc.Output(buffer.data());

    IniFile again;
    ASSERT_TRUE(again.Load(buffer.data()));
    ASSERT_NE(again.GetSection("s"), nullptr);
    EXPECT_EQ(again.GetSection("s")->GetString("k"), "v\r");
    EXPECT_EQ(again.GetSection("t")->GetString("m"), "n\r");
}

TEST(IniFile, FailedOrEmptyLoadsKeepOrDropContent)
{
    IniFile doc;
    ASSERT_TRUE(doc.Load("[s]\nk=v\n"));
    EXPECT_FALSE(doc.Load(""));
    // The cast picks the overload for text; the next line passes a std::string and so tries to
    // open a file.
    EXPECT_FALSE(doc.Load(static_cast<const char *>(nullptr)));
    EXPECT_FALSE(doc.Load(std::string("/nonexistent/dir/file.ini")));
    EXPECT_NE(doc.GetSection("s"), nullptr) << "a load that never started keeps the document";
    EXPECT_TRUE(doc.Load("[t]\n"));
    EXPECT_EQ(doc.GetSection("s"), nullptr) << "every load starts from an empty document";
}

class IniFileOnDisk : public ::testing::Test {
protected:
    // One file per test and process: the tests run in parallel.
    void SetUp() override
    {
        // The process id separates parallel runs of the same test, and the test's name separates
        // the tests within one process.
        path_ = ::testing::TempDir() + "ini_file_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                "_" + std::to_string(getpid()) + ".ini";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void Write(const std::string &bytes)
    {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before a Load. Binary mode keeps line ends and zero bytes as given.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    std::string path_;
};

TEST_F(IniFileOnDisk, ReadsFileLikeText)
{
    Write("# comment\n[settings]\nCodePage = 2052\n[strings]\n1=OK");
    IniFile doc;
    ASSERT_TRUE(doc.Load(path_));
    EXPECT_EQ(doc.GetSection("settings")->GetString("CodePage"), " 2052");
    EXPECT_EQ(doc.GetSection("strings")->GetString(1ul), "OK");
}

TEST_F(IniFileOnDisk, RefusesZeroBytesAndOverLongFiles)
{
    // The explicit length carries the text past its zero byte; built from the literal alone, the
    // string would stop after "k=v" and be a valid file.
    Write(std::string("[s]\nk=v\0w\n", 11));
    IniFile doc;
    EXPECT_FALSE(doc.Load(path_));

    std::string big = "[s]\n";
    // Ends at the first size above the limit. Each key contains the current size, which grows with
    // every line, so no duplicate key can be the reason for the refusal.
    while (big.size() <= static_cast<size_t>(IniFile::kMaxFileBytes))
        big += "k" + std::to_string(big.size()) + "=value\n";
    Write(big);
    EXPECT_FALSE(doc.Load(path_));
}

// Mode 1 trims the front, 2 the end and 3 both; a carriage return at the end goes too. Text of
// nothing but blanks is left as it is.
TEST(IniText, RemoveSpaceChar)
{
    struct {
        const char *in;
        unsigned long mode;
        const char *out;
    } cases[] = {
        {" \ta\r ", 1, "a\r "}, {" \ta\r ", 2, " \ta"}, {" \ta\r ", 3, "a"},
        {" \t ", 3, " \t "},    {" a\t", 3, "a"},       {"", 3, ""},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        kelvo::RemoveSpaceChar(text, c.mode);
        EXPECT_EQ(text, c.out) << "mode " << c.mode << " on '" << c.in << "'";
    }
}

TEST(IniText, ReplaceStringRestartsFromTheBeginning)
{
    std::string text = "a\\\\\\\\\\b"; // five backslashes
    // Five backslashes become four, three, two and then one, as each pass replaces the first pair
    // it finds.
    kelvo::ReplaceString(text, "\\\\", "\\");
    EXPECT_EQ(text, "a\\b");

    // Each search starts again at the beginning, so replacements that form
    // a new occurrence with the text before them are replaced too.
    const struct {
        const char *text, *search, *replacement, *out;
    } cases[] = {
        {"aab", "ab", "b", "b"},
        {"xaabby", "ab", "", "xy"},
        {"abab", "ab", "ba", "bbaa"},
        {"a\\\\r", "\\r", "\x01", "a\\\x01"},
    };
    for (const auto &c : cases) {
        std::string t = c.text;
        kelvo::ReplaceString(t, c.search, c.replacement);
        EXPECT_EQ(t, c.out) << c.text;
    }

    std::string unchanged = "abc";
    // Both calls leave the text alone. An empty search would match everywhere, and a replacement
    // that contains the search text would give a new match after each restart and never end.
    kelvo::ReplaceString(unchanged, "", "x");
    kelvo::ReplaceString(unchanged, "b", "bb");
    EXPECT_EQ(unchanged, "abc");
}

TEST(IniText, WideConversionsRoundTripAscii)
{
    EXPECT_EQ(kelvo::ToStringW("abc", 1), L"abc");
    EXPECT_EQ(kelvo::ToStringA(L"abc", 1), "abc");
}

} // namespace
