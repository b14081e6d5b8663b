/*
 * Checks how locale settings, or the text of a language tool, become the numeric language id of
 * the dialogs. One table drives DetectLanguageId through EnvironmentLanguages with a map in place
 * of the process environment, a second hands it canned text through FixedOutput, and a last test
 * looks at the text EnvironmentLanguages renders.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "drivers/dialog/DialogLanguage.h"

namespace {

using Environment = std::map<std::string, std::string>;

uint64_t Detect(const Environment &environment)
{
    EnvironmentLanguages languages([&](const char *name) -> const char * {
        // An absent name gives null, as getenv does, so a row can tell an unset variable from an
        // empty one.
        auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second.c_str();
    });
    return DetectLanguageId(languages);
}

TEST(DialogLanguageTest, LocaleSettingsGiveTheWindowLanguage)
{
    // The rows fix the precedence: LANGUAGE before LANG, LC_ALL before LC_MESSAGES, LC_MESSAGES
    // before LANG.
    const struct {
        Environment environment;
        uint64_t id;
    } rows[] = {
        {{{"LANGUAGE", "zh_TW:en_US"}, {"LANG", "zh_CN.UTF-8"}}, 1028},
        {{{"LANGUAGE", "en_US:zh_CN"}}, 1033},
        {{{"LANGUAGE", ":zh_CN"}, {"LANG", "zh_TW"}}, 1028}, // an empty first entry counts as unset
        {{{"LANG", "zh_CN.UTF-8"}}, 2052},
        {{{"LANG", "zh_SG.GB2312@euro"}}, 2052},
        {{{"LC_MESSAGES", "zh_TW.Big5"}, {"LANG", "zh_CN"}}, 1028},
        {{{"LC_ALL", "zh_HK"}, {"LC_MESSAGES", "en_US"}}, 1028},
        {{{"LANG", "zh_MO"}}, 1028},
        {{{"LANG", "zh_Hant"}}, 1028},
        {{{"LANG", "zh_Hans"}}, 2052},
        {{{"LANG", "en_US.UTF-8"}}, 1033},
        {{{"LANG", "C"}}, 1033},
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "zh_CN"}}, 2052},
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, 2052},
        {{}, 2052},
    };
    for (const auto &row : rows) {
        std::string shown;
        for (const auto &[name, value] : row.environment)
            shown += name + "=" + value + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(Detect(row.environment), row.id);
    }
}

class FixedOutput : public IPreferredLanguages {
public:
    FixedOutput(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
    bool Read(std::string *output) override
    {
        *output = text_;
        return ok_;
    }

private:
    bool ok_;
    std::string text_;
};

TEST(DialogLanguageTest, ToolShapedOutputIsReadAtTheQuotationMark)
{
    // The quotation mark decides: unquoted zh-Hans gives 1033 where the quoted tag gives 2052. An
    // empty but successful read gives 1033, a failed one 2052.
    const struct {
        bool ok;
        const char *output;
        uint64_t id;
    } rows[] = {
        {true, "(\n    \"zh-Hans-CN\",\n    \"en-US\"\n)", 2052},
        {true, "(\n    \"zh-Hant-TW\"\n)", 1028},
        {true, "(\n    \"en-US\"\n)", 1033},
        {true, "(\n    zh-Hans\n)", 1033},
        {true, "", 1033},
        {true, "(\n  \"zh", 1033},
        {false, "", 2052},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.output);
        FixedOutput output(row.ok, row.output);
        EXPECT_EQ(DetectLanguageId(output), row.id);
    }
}

TEST(DialogLanguageTest, TheProviderRendersTheToolShape)
{
    std::string output;
    EnvironmentLanguages languages([](const char *name) -> const char * {
        return std::string(name) == "LANG" ? "zh_TW.UTF-8" : nullptr;
    });
    ASSERT_TRUE(languages.Read(&output));
    // Bracket, newline, four spaces and the quoted seven-letter tag make 1 + 1 + 4 + 9 = 15
    // characters.
    EXPECT_EQ(output.substr(0, 15), "(\n    \"zh-Hant\"");
}

} // namespace
