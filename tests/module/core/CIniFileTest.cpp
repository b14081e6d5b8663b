/*
 * Checks how CIniFile parses, edits and writes INI text. The parsing tests write raw bytes to a
 * file, load it and look entries up; the others build the document in memory, and one of them
 * saves it, compares the exact bytes and loads it again. Write and Read use binary mode so that
 * line ends reach the comparison unchanged.
 */
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/CIniFile.h"

namespace {

class CIniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Test name and process id keep tests that run at the same time in separate processes off
        // each other's file.
        path_ = ::testing::TempDir() + "cinifile_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                std::to_string(getpid()) + ".ini";
    }
    // Tests that never create the file end here too, so the result is ignored.
    void TearDown() override { std::remove(path_.c_str()); }
    void Write(const std::string &bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    std::string Read() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

TEST_F(CIniFileTest, ReadsEntriesAsWritten)
{
    // Blanks around "=" belong to the name and the value, so "a = b" is stored as "a " and " b". A
    // semicolon starts a comment only at the start of a line, which leaves four entries.
    Write("[Main]\nKey=Value\na = b\nx=1;note\n;x=2\nbare line\r\n\n");
    CIniFile ini(path_);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.GetEntry("main", "key", "-"), "Value") << "names fold to lower case";
    EXPECT_EQ(ini.GetEntry("Main", "a ", "-"), " b");
    EXPECT_EQ(ini.GetEntry("Main", "x", "-"), "1;note");
    EXPECT_EQ(ini.SectionCommentAt("Main", 0), "x=2");
    EXPECT_EQ(ini.GetEntry("Main", "bare line", "-"), "");
    EXPECT_EQ(ini.EntryCount("MAIN"), 4u);
    EXPECT_EQ(ini.GetEntry("Main", "absent", "dflt"), "dflt");
    EXPECT_EQ(ini.GetEntry("Other", "key", "dflt"), "dflt");
}

TEST_F(CIniFileTest, SecondHeaderAppendsButEntriesGoToTheFirst)
{
    // Both headers make a section, but looking up the name finds the first, so b=2 lands in
    // section 0 and section 1 stays empty.
    Write("[Main]\na=1\n[main]\nb=2\n");
    CIniFile ini(path_);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.SectionCount(), 2u);
    EXPECT_EQ(ini.EntryCount(0u), 2u);
    EXPECT_EQ(ini.EntryCount(1u), 0u);
}

TEST_F(CIniFileTest, CommentsOnlyFileLoadsFalse)
{
    Write("; one\n# two\n");
    CIniFile ini(path_);
    // False does not mean that nothing was read: the comments are kept, with the blank after the
    // mark.
    EXPECT_FALSE(ini.Load());
    EXPECT_EQ(ini.FileCommentCount(), 2u);
    EXPECT_EQ(ini.FileCommentAt(1), " two");
}

TEST_F(CIniFileTest, UnprintableLineStopsTheLoad)
{
    // One line starts with a control character, the other with a byte above ASCII.
    for (const char *bad : {"\x01junk=1\n", "\xC3\xA9=1\n"}) {
        Write(std::string("[s]\na=1\n") + bad + "b=2\n");
        CIniFile ini(path_);
        EXPECT_FALSE(ini.Load());
        EXPECT_EQ(ini.GetEntry("s", "a", "-"), "1") << "what came before stays";
        EXPECT_EQ(ini.GetEntry("s", "b", "-"), "-");
    }
}

TEST_F(CIniFileTest, EntriesBeforeAnyHeaderAndBadHeaders)
{
    // The early entry opens a section with an empty name at index 0. The two malformed headers add
    // no section and do not fail the load, so "ok" gets index 1.
    Write("early=1\n[broken\n]wrong[\n[ok]\n");
    CIniFile ini(path_);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.SectionNameAt(0), "");
    EXPECT_EQ(ini.GetEntry("", "early", "-"), "1");
    EXPECT_EQ(ini.SectionNameAt(1), "ok");
    EXPECT_EQ(ini.SectionCount(), 2u);
}

TEST_F(CIniFileTest, SaveThenLoadReproducesTheDocument)
{
    CIniFile ini(path_);
    ini.AddFileComment("header");
    ini.PutEntry("Alpha", "k", "v", true);
    ini.PutEntry("Alpha", "flag", "", true);
    ini.AddSectionComment("Alpha", "about alpha");
    ini.PutInt("Beta", "n", -42);
    ini.PutDouble("Beta", "d", 1.5);
    ini.PutFormatted("Beta", "f", "%s-%03d", "x", 7);
    ASSERT_TRUE(ini.Save());
    // Section comments come before the entries even when added after them, an empty value is
    // written as the bare name, and each line ends in CR LF.
    EXPECT_EQ(Read(), ";header\r\n\r\n[Alpha]\r\n;about alpha\r\nk=v\r\nflag\r\n\r\n"
                      "[Beta]\r\nn=-42\r\nd=1.500000\r\nf=x-007\r\n\r\n");

    CIniFile again(path_);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.FileCommentAt(0), "header");
    EXPECT_EQ(again.SectionCommentAt("alpha", 0), "about alpha");
    EXPECT_EQ(again.GetEntry("Alpha", "k", "-"), "v");
    EXPECT_EQ(again.EntryNameAt("Alpha", 1), "flag");
    EXPECT_EQ(again.GetEntry("Alpha", "flag", "-"), "");
    EXPECT_EQ(again.GetInt("Beta", "n", 0), -42);
    EXPECT_DOUBLE_EQ(again.GetDouble("Beta", "d", 0), 1.5);
    EXPECT_EQ(again.GetInt("Beta", "absent", 9), 9);
    int number = 0;
    char word[8] = {};
    // The value is "x-007": %1s stops after one character and %d reads 007 as 7, which makes two
    // conversions.
    EXPECT_EQ(again.ScanEntry("Beta", "f", "%1s-%d", word, &number), 2);
    EXPECT_EQ(number, 7);
    // An empty value counts as 0 conversions, where sscanf itself would return EOF.
    EXPECT_EQ(again.ScanEntry("Alpha", "flag", "%d", &number), 0);
}

TEST_F(CIniFileTest, ChangesByIndexAndRemovals)
{
    CIniFile ini(path_);
    // The last argument allows a new entry to be made; with false only an existing one can be
    // changed.
    EXPECT_FALSE(ini.PutEntry("s", "k", "v", false));
    EXPECT_TRUE(ini.PutEntry("s", "k", "v", true));
    EXPECT_TRUE(ini.PutEntry("S", "K", "w", false)) << "an existing entry is replaced";
    EXPECT_EQ(ini.GetEntry("s", "k", "-"), "w");
    EXPECT_TRUE(ini.PutEntryAt(0, 0, "z"));
    EXPECT_FALSE(ini.PutEntryAt(1, 0, "z"));
    EXPECT_FALSE(ini.PutEntryAt(0, 1, "z"));
    EXPECT_EQ(ini.GetEntryAt(0, 0, "-"), "z");
    EXPECT_EQ(ini.GetEntryAt(0, 5, "-"), "-");
    // A failed section lookup can be passed straight on as the index.
    EXPECT_EQ(ini.FindEntry(CIniFile::kNotFound, "k"), CIniFile::kNotFound);

    EXPECT_TRUE(ini.RemoveEntry("s", "k"));
    EXPECT_FALSE(ini.RemoveEntry("s", "k"));
    EXPECT_FALSE(ini.AddSectionComment("none", "x"));
    EXPECT_TRUE(ini.AddSectionComment(0u, "c"));
    // The only comment has index 0, so index 1 is out of range.
    EXPECT_FALSE(ini.RemoveSectionComment(0u, 1));
    EXPECT_TRUE(ini.RemoveSectionComments("s"));
    EXPECT_EQ(ini.SectionCommentCount("s"), 0u);
    EXPECT_FALSE(ini.RemoveFileComment(0));
    EXPECT_TRUE(ini.RemoveSection("s"));
    EXPECT_FALSE(ini.RemoveSection("s"));
    ini.AddFileComment("c");
    ini.RemoveAll();
    EXPECT_EQ(ini.SectionCount(), 0u);
    EXPECT_EQ(ini.FileCommentCount(), 0u);
}

TEST_F(CIniFileTest, LongFormattedValueIsCut)
{
    CIniFile ini(path_);
    const std::string longText(5000, 'q');
    ini.PutFormatted("s", "k", "%s", longText.c_str());
    // The limit includes the terminator, so one character less than kFormatBytes remains.
    EXPECT_EQ(ini.GetEntry("s", "k", "").size(), CIniFile::kFormatBytes - 1);
}

TEST_F(CIniFileTest, MissingFileAndUnwritablePath)
{
    CIniFile missing(path_ + ".absent");
    EXPECT_FALSE(missing.Load());
    // The directory does not exist, so the file cannot be created.
    CIniFile unwritable("/nonexistent-dir/file.ini");
    EXPECT_FALSE(unwritable.Save());
}

} // namespace
