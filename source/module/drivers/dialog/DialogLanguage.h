#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The language of the windows that follow the user's preferred languages:
// 2052 (simplified Chinese), 1028 (traditional Chinese) or 1033 (English).
inline constexpr uint64_t kLanguageSimplifiedChinese = 2052;
inline constexpr uint64_t kLanguageTraditionalChinese = 1028;
inline constexpr uint64_t kLanguageEnglish = 1033;

// Where the preferred languages come from. Read renders the first one in
// the shape of the language tool's list: "(", a line feed, four blanks and
// the quoted name, so that the name's quotation mark is at offset 6.
class IPreferredLanguages {
public:
    virtual ~IPreferredLanguages() = default;
    // False when no preference can be read.
    virtual bool Read(std::string *output) = 0;
};

// The process's locale settings, read in process: LANGUAGE (its first
// entry), then LC_ALL, LC_MESSAGES and LANG; the first set and not empty
// wins, without codeset and modifier.
class EnvironmentLanguages : public IPreferredLanguages {
public:
    using Lookup = std::function<const char *(const char *name)>;
    // lookup: the environment (getenv when empty).
    explicit EnvironmentLanguages(Lookup lookup = {}) : lookup_(std::move(lookup)) {}
    bool Read(std::string *output) override;

    // A locale value as a language name: codeset and modifier dropped, the
    // Chinese regions and scripts as zh-Hans or zh-Hant, the rest unchanged.
    static std::string LanguageName(const std::string &value);

private:
    Lookup lookup_;
};

// 2052 when the preferences cannot be read; else by the quoted name at
// offset 6: zh-Hans 2052, zh-Hant 1028, anything else 1033.
uint64_t DetectLanguageId(IPreferredLanguages &languages);
// The same with the process's locale settings.
uint64_t DetectLanguageId();
