/*
 * Checks how language files and in-memory language texts are loaded and looked up, and what a
 * lookup gives when loading fails. Some tests build a MultiLanguage of their own, which needs its
 * path set before it can read a file. Others go through the free functions, which share one table
 * per process, so those run inside ExpectInOwnProcess and cannot disturb each other. A refused
 * load is expected to leave the table on its English defaults: lookups return the text the caller
 * passed in.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <unistd.h>

#include "multilang/MultiLanguage.h"
#include "multilang/ResourceDirectory.h"
#include "multilang/WindowTexts.h"
#include "multilang/multilang.h"
#include "multilang/wxmultilang.h"
#include "support/OwnProcess.h"

using kelvo::MultiLanguage;

namespace {

// The language files as the build copies them beside the build tree's lib
// directory.
const std::string kResources = std::string(VARNEX_TEST_BINARY_DIR) + "/share/Promptory/";

// Counts "%d" and also "% d", which printf accepts as an integer conversion too; other percent
// signs are passed over. "%d - %d" gives 2, with hits at offsets 0 and 5.
int CountPlaceholders(const std::string &text)
{
    int n = 0;
    // The ++at steps past the percent sign just examined, as find would otherwise return the same
    // offset forever. A percent sign at the very end is harmless, because compare shortens its
    // range to the text that is left.
    for (size_t at = 0; (at = text.find('%', at)) != std::string::npos; ++at) {
        if (text.compare(at, 2, "%d") == 0 || text.compare(at, 3, "% d") == 0)
            ++n;
    }
    return n;
}

class LanguageFiles : public ::testing::TestWithParam<unsigned long> {};

// Every window text resolves in every language, from the file, with the
// placeholders its caller fills in.
TEST_P(LanguageFiles, EveryStringIdResolves)
{
    const unsigned long lang = GetParam();
    MultiLanguage table;
    // Path and prefix come first, because setting the code page is what builds the file name from
    // them and reads the file.
    table.SetPath(kResources);
    table.SetPrefix("qxcsp");
    ASSERT_TRUE(table.SetCodePage(lang)) << MultiLanguage::FileName(kResources, "qxcsp", lang);
    EXPECT_EQ(table.CodePage(), lang);
    EXPECT_FALSE(table.UsingDefaults());

    for (size_t i = 0; i < kelvo::kWindowTextCount; ++i) {
        const auto &entry = kelvo::kWindowTexts[i];
        // The default is a marker that no window text uses, so an id missing from the file shows
        // up as "<absent>" and not as a plausible text.
        const std::string text = table.GetString(entry.id, "<absent>");
        SCOPED_TRACE(entry.id);
        EXPECT_NE(text, "<absent>");
        EXPECT_EQ(CountPlaceholders(text), entry.integerPlaceholders) << text;
        // The built-in English text is counted as well, since it is the fallback and the caller
        // fills in the same number of values there.
        EXPECT_EQ(CountPlaceholders(entry.english), entry.integerPlaceholders);
        // The English file has to repeat the built-in texts exactly, while another language has to
        // differ from them, which catches an entry left in English.
        if (lang == 1033) {
            EXPECT_EQ(text, entry.english);
        } else {
            EXPECT_NE(text, entry.english);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageFiles, ::testing::Values(2052ul, 1028ul, 1033ul));

// The process's one table: in a process of its own, whatever set it before.
TEST(WindowTexts, LookupAsTheDialogsDoAndFallBack)
{
    // The lookups share one table and switch it from language to language, so their order matters:
    // good loads come first, then two that fail.
    ExpectInOwnProcess([] {
        using kelvo::LookupWindowText;
        EXPECT_EQ(LookupWindowText(kResources, 2052, kelvo::kTextCancel), "取消");
        EXPECT_EQ(LookupWindowText(kResources, 1028, kelvo::kTextOldPinLabel), "舊密碼：");
        EXPECT_EQ(LookupWindowText(kResources, 1033, kelvo::kTextConfirmLabel), "Confirm:");
        // No file for the language: the English file is read by the first-use
        // set-up, and later misses give the built-in English text.
        EXPECT_EQ(LookupWindowText(kResources, 1041, kelvo::kTextVerifyTitle), "Verify password");
        // A directory that does not exist gives the built-in English text. The next line shows
        // that the failure does not stick: a good path brings the Chinese text back.
        EXPECT_EQ(LookupWindowText("/nonexistent/", 2052, kelvo::kTextVerifyTitle), "Verify password");
        EXPECT_EQ(LookupWindowText(kResources, 2052, kelvo::kTextVerifyTitle), "验证密码");
        EXPECT_EQ(kelvo::EnglishWindowText(4242), nullptr);
    });
}

TEST(MultiLanguage, FreshTableAnswersDefaults)
{
    ExpectInOwnProcess([] {
        EXPECT_EQ(kelvo::__(1, "OK"), "OK");
        EXPECT_EQ(kelvo::ml_getFontHeight(), 8u);
        EXPECT_EQ(kelvo::ml_getFontFaceName(), "Tahoma");
        EXPECT_EQ(kelvo::ml_getLanguageName(), "English");
        // The explicit length of 14 (6 + 1 + 7) keeps the null byte inside the string. The lookup
        // is expected to stop at that byte and answer "Cancel".
        EXPECT_EQ(__(2ul, std::string("Cancel\0ignored", 14)), "Cancel");
    });
}

TEST(ResourceDirectory, SitsBesideTheBinarysDirectory)
{
    char self[4096] = {};
    // readlink writes no terminator. Leaving out the last byte of the zeroed buffer keeps the
    // result a valid C string, and a failure returns -1, which stops the test here.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    const std::string suffix = "/../share/Promptory/";
    const std::string found = kelvo::ResourceDirectory();
    // This must hold before the substr below, because the size subtraction would wrap around for a
    // shorter text.
    ASSERT_TRUE(found.ends_with(suffix)) << found;
    // Only the part before the suffix is resolved, so the share directory need not exist for this
    // test. Given a null buffer, realpath allocates the result, which is why it is freed at the
    // end.
    char *real = realpath(found.substr(0, found.size() - suffix.size()).c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(std::string(real), dir);
    free(real);
}

TEST(MultiLanguage, FileNameWithOrWithoutSlash)
{
    // A separator is added only where the path lacks one. The third case shows that a trailing
    // backslash counts as a separator too.
    EXPECT_EQ(MultiLanguage::FileName("/r", "qxcsp", 2052), "/r/qxcsp_2052.lng");
    EXPECT_EQ(MultiLanguage::FileName("/r/", "qxcsp", 2052), "/r/qxcsp_2052.lng");
    EXPECT_EQ(MultiLanguage::FileName("c:\\r\\", "qxcsp", 1033), "c:\\r\\qxcsp_1033.lng");
}

// One text for LoadData with its expected outcome. For a refused text string1 is "dflt" even if
// the text has a line for id 1, as nothing from it may be kept.
struct DataCase {
    const char *name;
    const char *text;
    bool accepted;
    const char *string1; // what id 1 reads as, default "dflt"
};

// The code page in the text need not match a known language (77 is accepted) and the strings
// section may be empty. A missing section, a missing CodePage or Language, or a repeated id
// refuses the whole text. The names become part of the test names, so they must be unique and use
// only letters, digits and underscores.
const DataCase kDataCases[] = {
    {"valid", "[settings]\nCodePage=2052\nLanguage=zh\n[strings]\n1=好\n", true, "好"},
    {"code_page_differs_from_name", "[settings]\nCodePage=77\nLanguage=x\n[strings]\n1=a\n", true, "a"},
    {"empty_strings_section", "[settings]\nCodePage=2052\nLanguage=zh\n[strings]\n", true, "dflt"},
    {"id_absent", "[settings]\nCodePage=2052\nLanguage=zh\n[strings]\n2=b\n", true, "dflt"},
    {"no_settings", "[strings]\n1=a\n", false, "dflt"},
    {"no_code_page", "[settings]\nLanguage=zh\n[strings]\n1=a\n", false, "dflt"},
    {"code_page_all_ones", "[settings]\nCodePage=4294967295\nLanguage=zh\n[strings]\n1=a\n", false, "dflt"},
    {"no_language", "[settings]\nCodePage=2052\n[strings]\n1=a\n", false, "dflt"},
    {"no_strings", "[settings]\nCodePage=2052\nLanguage=zh\n", false, "dflt"},
    {"duplicate_string", "[settings]\nCodePage=2052\nLanguage=zh\n[strings]\n1=a\n1=b\n", false, "dflt"},
    {"garbage", "\x01\x02\xff", false, "dflt"},
};

// GoogleTest finds this overload by argument type and prints the case name in failures, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const DataCase &c, std::ostream *os)
{
    *os << c.name;
}

class LanguageData : public ::testing::TestWithParam<DataCase> {};

TEST_P(LanguageData, AcceptsOnlyValidFiles)
{
    const DataCase &c = GetParam();
    MultiLanguage table;
    EXPECT_EQ(table.LoadData(c.text), c.accepted);
    EXPECT_EQ(table.GetString(1ul, "dflt"), c.string1);
    EXPECT_EQ(table.UsingDefaults(), !c.accepted);
    // A refused text must also leave the settings at English, so no code page or language name
    // from a half-read text remains.
    if (!c.accepted) {
        EXPECT_EQ(table.CodePage(), 1033u);
        EXPECT_EQ(table.LanguageName(), "English");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, LanguageData, ::testing::ValuesIn(kDataCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(MultiLanguage, SettingsValuesAndNumbers)
{
    MultiLanguage table;
    ASSERT_TRUE(table.LoadData("[settings]\nCodePage=1028\nLanguage=zh-TW\nFontFace=Ming\nFontHeight=14\n"
                               "[strings]\n5=12abc\n6=text\n"));
    EXPECT_EQ(table.CodePage(), 1028u);
    EXPECT_EQ(table.LanguageName(), "zh-TW");
    EXPECT_EQ(table.FontFace(), "Ming");
    EXPECT_EQ(table.FontHeight(), 14u);
    // The number is read from the leading digits: "12abc" gives 12, and "text" has none and gives
    // 0. The default 9 is returned only for id 7, which is absent.
    EXPECT_EQ(table.GetNumber(5ul, 9), 12u);
    EXPECT_EQ(table.GetNumber(6ul, 9), 0u);
    EXPECT_EQ(table.GetNumber(7ul, 9), 9u);
    EXPECT_FALSE(table._UseSection("none"));
    // Selecting a section redirects the following lookups, so the key "Language" is now found
    // among the settings. A section that does not exist is reported with false.
    EXPECT_TRUE(table._UseSection("settings"));
    EXPECT_EQ(table.GetString("Language", "x"), "zh-TW");
}

class LanguageFileOnDisk : public ::testing::Test {
protected:
    // A directory of its own: the tests run in parallel.
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // pattern holds the real directory name afterwards.
        std::string pattern = ::testing::TempDir() + "lang_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The file goes first, since rmdir removes only an empty directory.
        std::remove(Path().c_str());
        rmdir(dir_.c_str());
    }
    std::string Path() const { return MultiLanguage::FileName(dir_, "probe", 2052); }
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a table reads them. Opening it again replaces the earlier content.
    void Write(const std::string &bytes) { std::ofstream(Path(), std::ios::binary) << bytes; }
    std::string dir_;
};

TEST_F(LanguageFileOnDisk, OverLongFileFallsBackToEnglish)
{
    std::string text = "[settings]\nCodePage=2052\nLanguage=zh\n[strings]\n1=好\n";
    Write(text);
    MultiLanguage table;
    table.SetPath(dir_);
    table.SetPrefix("probe");
    ASSERT_TRUE(table.SetCodePage(2052));
    EXPECT_EQ(table.GetString(1ul, "OK"), "好");

    // This value alone is as long as the limit, so together with the rest the file is certainly
    // over it. The good load before it shows that the old string for id 1 is dropped as well.
    text += "2=" + std::string(MultiLanguage::kMaxLanguageFileBytes, 'x') + "\n";
    Write(text);
    EXPECT_FALSE(table.SetCodePage(2052));
    EXPECT_EQ(table.GetString(1ul, "OK"), "OK");
    EXPECT_TRUE(table.UsingDefaults());
}

TEST_F(LanguageFileOnDisk, DamagedFileFallsBackToEnglish)
{
    // Everything before the final "[]" is valid, so the empty section name alone must be enough to
    // refuse the file.
    Write("[settings]\nCodePage=2052\nLanguage=zh\n[strings]\n1=a\n[]\n");
    MultiLanguage table;
    table.SetPath(dir_);
    // Load is given the prefix and code page directly, so only the path is set beforehand.
    EXPECT_FALSE(table.Load("probe", 2052));
    EXPECT_EQ(table.GetString(1ul, "OK"), "OK");
}

TEST(MultiLanguage, SetUpLoadsEnglishAfterAFailedLoad)
{
    ExpectInOwnProcess([] {
        // The failed load leaves code page 1033 behind; the set-up run by the
        // first lookup then reads the English file.
        wx_ml_setPath(kResources);
        wx_ml_setPrefix("qxcsp");
        EXPECT_FALSE(wx_ml_setCodePage(9999));
        EXPECT_EQ(kelvo::ml_getCodePage(), 1033u);
        EXPECT_TRUE(kelvo::ml_getInstance().Loaded());
        // The id is passed as text here. "OK" differs from the default "dflt", which proves that
        // the answer was read from the file.
        EXPECT_EQ(___("1", "dflt"), "OK");
    });
}

} // namespace
