#pragma once

#include <string>

#include "multilang/IniFile.h"
#include "multilang/KelvoExport.h"

namespace kelvo {

// The string table of the windows: one language file (an INI text with a
// "settings" and a "strings" section) named <path>/<prefix>_<code page>.lng.
// Every lookup carries the caller's English text, which stands whenever no
// valid file is loaded or the file lacks the id.
class KELVO_API MultiLanguage {
public:
    static constexpr unsigned long kCodePageUnset = 0x1FFFFFFF;
    static constexpr unsigned long kCodePageEnglish = 1033;
    // A language file is a few kilobytes; anything far larger is damaged.
    static constexpr long kMaxLanguageFileBytes = 64 * 1024;

    MultiLanguage() = default;
    virtual ~MultiLanguage() = default;
    MultiLanguage(const MultiLanguage &) = delete;
    MultiLanguage &operator=(const MultiLanguage &) = delete;

    void SetPath(const std::string &path) { path_ = path; }
    void SetPrefix(const std::string &prefix) { prefix_ = prefix; }
    // Stores the code page and loads its file at once.
    bool SetCodePage(unsigned long codePage);

    bool Initialize();
    bool Load(const std::string &fileName);
    bool Load(const std::string &prefix, unsigned long codePage);
    bool LoadData(const char *text);
    bool _PostLoad();
    bool _UseSection(const std::string &name);

    std::string GetString(unsigned long id, const char *defaultText) const;
    std::string GetString(const std::string &key, const char *defaultText) const;
    unsigned long GetNumber(const std::string &key, unsigned long defaultValue) const;
    unsigned long GetNumber(unsigned long id, unsigned long defaultValue) const;

    // The first-use set-up is due while neither it has run nor a file is in.
    bool SetUpDue() const { return !setUpDone_ && !loaded_; }
    bool UsingDefaults() const { return useDefaults_; }
    bool Loaded() const { return loaded_; }

    const std::string &Path() const { return path_; }
    const std::string &Prefix() const { return prefix_; }
    unsigned long CodePage() const { return codePage_; }
    const std::string &LanguageName() const { return languageName_; }
    unsigned long FontHeight() const { return fontHeight_; }
    const std::string &FontFace() const { return fontFace_; }

    // <path>[/]<prefix>_<code page>.lng
    static std::string FileName(const std::string &path, const std::string &prefix, unsigned long codePage);

private:
    void Reset();

    IniFile document_;
    IniSection *m_pCurSection = nullptr;
    bool useDefaults_ = true;
    bool setUpDone_ = false;
    bool loaded_ = false;
    std::string path_;
    std::string prefix_;
    unsigned long codePage_ = kCodePageUnset;
    std::string languageName_ = "English";
    unsigned long fontHeight_ = 8;
    std::string fontFace_ = "Tahoma";
};

} // namespace kelvo
