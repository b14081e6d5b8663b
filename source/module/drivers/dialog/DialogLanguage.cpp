/*
 * Picks the window language from the process's locale variables. The reader renders the first
 * usable value as a small quoted list, and the detector compares the text at a fixed offset with
 * two Chinese script names. Both rely on the same layout, so the rendered prefix and kNameOffset
 * have to change together.
 */
#include "drivers/dialog/DialogLanguage.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kNameOffset = 6;
constexpr char kHansPattern[] = "\"zh-Hans";
// No closing quotation mark, so that a longer name such as zh-Hans-CN matches too.
constexpr char kHantPattern[] = "\"zh-Hant";
constexpr size_t kPatternLength = sizeof kHansPattern - 1;

bool OneOf(const std::string &value, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (value == name)
            return true;
    return false;
}

} // namespace

std::string EnvironmentLanguages::LanguageName(const std::string &value)
{
    std::string name = value.substr(0, value.find_first_of(".@"));
    if (OneOf(name, {"zh_CN", "zh_SG", "zh_Hans", "zh-Hans"}))
        return "zh-Hans";
    if (OneOf(name, {"zh_TW", "zh_HK", "zh_MO", "zh_Hant", "zh-Hant"}))
        return "zh-Hant";
    return name;
}

bool EnvironmentLanguages::Read(std::string *output)
{
    const Lookup lookup = lookup_ ? lookup_ : [](const char *name) -> const char * { return std::getenv(name); };
    std::string value;
    for (const char *variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *set = lookup(variable);
        if (!set || !*set)
            continue;
        value = set;
        // "de:en" gives "de"; ":en" gives an empty first entry, and the loop goes on to LC_ALL.
        if (std::strcmp(variable, "LANGUAGE") == 0)
            value = value.substr(0, value.find(':'));
        if (!value.empty())
            break;
    }
    if (value.empty())
        return false;
    *output = "(\n    \"" + LanguageName(value) + "\"\n)";
    return true;
}

uint64_t DetectLanguageId(IPreferredLanguages &languages)
{
    std::string output;
    if (!languages.Read(&output))
        return kLanguageSimplifiedChinese;
    // The shortest match takes 6 + 8 = 14 characters; a rendered "en" has 12 and ends here.
    if (output.size() < kNameOffset + kPatternLength)
        return kLanguageEnglish;
    if (output.compare(kNameOffset, kPatternLength, kHansPattern) == 0)
        return kLanguageSimplifiedChinese;
    if (output.compare(kNameOffset, kPatternLength, kHantPattern) == 0)
        return kLanguageTraditionalChinese;
    return kLanguageEnglish;
}

uint64_t DetectLanguageId()
{
    EnvironmentLanguages environment;
    return DetectLanguageId(environment);
}
