/*
 * Loads a language file and answers text and number lookups from it, falling back to the caller's
 * default. The load paths first call Reset, then fill document_, then let _PostLoad check the
 * "settings" section and leave "strings" as the current one. Lookups read through m_pCurSection,
 * which points into document_, and return defaults while loaded_ is false. Initialize works out a
 * missing path or prefix before it loads.
 */
#include "multilang/MultiLanguage.h"

#include <cassert>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {
// Stands for "no such number" in _PostLoad, so with a 64-bit long a file that gives 4294967295 is
// treated as if the entry were absent.
constexpr unsigned long kNumberAbsent = 0xFFFFFFFF;
constexpr size_t kWorkingDirBytes = 270;
} // namespace

// Path "/a", prefix "ui" and code page 1033 give "/a/ui_1033.lng"; a path that already ends in a
// slash or backslash gets no second separator.
std::string MultiLanguage::FileName(const std::string &path, const std::string &prefix, unsigned long codePage)
{
    std::string name = path;
    if (!name.empty() && name.back() != '/' && name.back() != '\\')
        name += '/';
    return name + prefix + "_" + std::to_string(codePage) + ".lng";
}

void MultiLanguage::Reset()
{
    loaded_ = false;
    // Must be dropped before document_ loads again, because that load destroys the section it
    // points to.
    m_pCurSection = nullptr;
    codePage_ = kCodePageEnglish;
    languageName_ = "English";
    useDefaults_ = true;
}

// The argument picks the file, but after a successful load codePage_ holds the file's own CodePage
// entry; after a failed one it is back at English.
bool MultiLanguage::SetCodePage(unsigned long codePage)
{
    codePage_ = codePage;
    return Load(prefix_, codePage);
}

bool MultiLanguage::Load(const std::string &prefix, unsigned long codePage)
{
    Reset();
    if (path_.empty())
        return false;
    return Load(FileName(path_, prefix, codePage));
}

bool MultiLanguage::Load(const std::string &fileName)
{
    Reset();
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0 || info.st_size > kMaxLanguageFileBytes)
        return false;
    if (!document_.Load(fileName))
        return false;
    if (_PostLoad()) {
        useDefaults_ = false;
        loaded_ = true;
        return true;
    }
    Reset();
    return false;
}

bool MultiLanguage::LoadData(const char *text)
{
    Reset();
    if (!document_.Load(text))
        return false;
    if (_PostLoad()) {
        useDefaults_ = false;
        loaded_ = true;
        setUpDone_ = true;
        return true;
    }
    Reset();
    return false;
}

bool MultiLanguage::_PostLoad()
{
    // Set early because GetNumber and GetString return only defaults while it is false; the
    // failing exits below take it back.
    loaded_ = true;
    m_pCurSection = document_.GetSection("settings");
    if (!m_pCurSection) {
        loaded_ = false;
        return false;
    }
    codePage_ = GetNumber("CodePage", kNumberAbsent);
    if (codePage_ == kNumberAbsent) {
        loaded_ = false;
        return false;
    }
    languageName_ = GetString("Language", kMissingKey);
    if (IsMissing(languageName_)) {
        loaded_ = false;
        return false;
    }
    fontFace_ = GetString("FontFace", kMissingKey);
    if (IsMissing(fontFace_))
        fontFace_ = "Tahoma";
    fontHeight_ = GetNumber("FontHeight", kNumberAbsent);
    if (fontHeight_ == kNumberAbsent)
        fontHeight_ = 8;
    // From here on lookups go to the strings, until _UseSection picks another section. An unknown
    // name there leaves the current section in place.
    m_pCurSection = document_.GetSection("strings");
    if (!m_pCurSection) {
        loaded_ = false;
        return false;
    }
    return true;
}

bool MultiLanguage::_UseSection(const std::string &name)
{
    if (!loaded_)
        return false;
    IniSection *section = document_.GetSection(name);
    if (!section)
        return false;
    m_pCurSection = section;
    return true;
}

// defaultText must not be null, since it is turned into a std::string. A key that is present with
// an empty value gives the empty text, not the default.
std::string MultiLanguage::GetString(unsigned long id, const char *defaultText) const
{
    if (!loaded_)
        return defaultText;
    return GetString(IniSection::IdKey(id), defaultText);
}

std::string MultiLanguage::GetString(const std::string &key, const char *defaultText) const
{
    if (!loaded_)
        return defaultText;
    assert(m_pCurSection);
    if (!m_pCurSection)
        return defaultText;
    std::string value = m_pCurSection->GetString(key);
    return IsMissing(value) ? std::string(defaultText) : value;
}

// The default covers only an absent key: a value that does not start with a number gives 0, and
// "12abc" gives 12.
unsigned long MultiLanguage::GetNumber(const std::string &key, unsigned long defaultValue) const
{
    if (!loaded_)
        return defaultValue;
    assert(m_pCurSection);
    if (!m_pCurSection)
        return defaultValue;
    const std::string value = m_pCurSection->GetString(key);
    if (IsMissing(value))
        return defaultValue;
    // strtol, not atol: an out-of-range number saturates instead of being
    // undefined.
    return static_cast<unsigned long>(std::strtol(value.c_str(), nullptr, 10));
}

unsigned long MultiLanguage::GetNumber(unsigned long id, unsigned long defaultValue) const
{
    return GetNumber(IniSection::IdKey(id), defaultValue);
}

bool MultiLanguage::Initialize()
{
    m_pCurSection = nullptr;
    useDefaults_ = true;
    setUpDone_ = true;

    if (!path_.empty() && !prefix_.empty()) {
        // Tested before Load, whose Reset would replace the unset mark with the English code page.
        if (codePage_ == kCodePageUnset)
            return false;
        return Load(prefix_, codePage_);
    }

    // Derive what is missing from the working directory, split at its last
    // backslash.
    char cwd[kWorkingDirBytes] = {};
    // Fails when the directory and its closing zero do not fit in kWorkingDirBytes.
    if (!::getcwd(cwd, sizeof cwd))
        return false;
    const std::string dir(cwd);
    const size_t split = dir.rfind('\\');
    if (split == std::string::npos)
        return false;
    // For a working directory "/srv\app.d" the path becomes "/srv" and the prefix "app", cut at
    // its last dot. Values set beforehand are kept, so only the missing one is derived.
    if (path_.empty())
        path_ = dir.substr(0, split);
    if (prefix_.empty()) {
        prefix_ = dir.substr(split + 1);
        const size_t dot = prefix_.rfind('.');
        if (dot != std::string::npos)
            prefix_.erase(dot);
    }
    if (path_.empty() || prefix_.empty() || codePage_ == kCodePageUnset)
        return false;
    return Load(prefix_, codePage_);
}

} // namespace kelvo
