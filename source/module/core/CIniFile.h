#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A small INI document of the module: sections of "name=value" entries with
// their comments, read from and written back to one file. Section and entry
// names compare without regard to case. Indexes are positions in the lists;
// kNotFound stands for none.
class CIniFile {
public:
    static constexpr uint32_t kNotFound = 0xFFFFFFFF;
    // Files above this size are not read; no settings file comes near it.
    static constexpr long kMaxFileBytes = 1L << 20;
    static constexpr size_t kFormatBytes = 2048;

    explicit CIniFile(std::string path);
    virtual ~CIniFile() = default;

    // True when at least one section exists afterwards. Stops with false at
    // a line that starts with an unprintable character, keeping what was read.
    bool Load();
    // Replaces the file with the document, "\r\n" line ends.
    bool Save() const;

    std::string Fold(const std::string &name) const;

    uint32_t FindSection(const std::string &name) const;
    uint32_t FindEntry(uint32_t section, const std::string &name) const;
    // Always appends, even when a section of that name exists.
    uint32_t AddSection(const std::string &name);
    uint32_t SectionCount() const { return static_cast<uint32_t>(sections_.size()); }

    bool PutEntry(const std::string &section, const std::string &name, const std::string &value, bool create);
    bool PutEntryAt(uint32_t section, uint32_t entry, const std::string &value);
    bool PutInt(const std::string &section, const std::string &name, int value);
    bool PutDouble(const std::string &section, const std::string &name, double value);
    // The value is cut to the 2048-byte buffer.
    bool PutFormatted(const std::string &section, const std::string &name, const char *format, ...)
        __attribute__((format(printf, 4, 5)));

    std::string GetEntry(const std::string &section, const std::string &name, const std::string &fallback) const;
    std::string GetEntryAt(uint32_t section, uint32_t entry, const std::string &fallback) const;
    int GetInt(const std::string &section, const std::string &name, int fallback) const;
    double GetDouble(const std::string &section, const std::string &name, double fallback) const;
    // sscanf of the value; 0 when it is empty or absent.
    int ScanEntry(const std::string &section, const std::string &name, const char *format, ...) const
        __attribute__((format(scanf, 4, 5)));

    bool RemoveEntry(const std::string &section, const std::string &name);
    bool RemoveSection(const std::string &section);
    void RemoveAll();

    std::string SectionNameAt(uint32_t index) const;
    uint32_t EntryCount(uint32_t section) const;
    uint32_t EntryCount(const std::string &section) const;
    std::string EntryNameAt(uint32_t section, uint32_t entry) const;
    std::string EntryNameAt(const std::string &section, uint32_t entry) const;

    void AddFileComment(const std::string &text);
    uint32_t FileCommentCount() const { return static_cast<uint32_t>(fileComments_.size()); }
    std::string FileCommentAt(uint32_t index) const;
    bool RemoveFileComment(uint32_t index);

    uint32_t SectionCommentCount(uint32_t section) const;
    uint32_t SectionCommentCount(const std::string &section) const;
    bool AddSectionComment(uint32_t section, const std::string &text);
    bool AddSectionComment(const std::string &section, const std::string &text);
    std::string SectionCommentAt(uint32_t section, uint32_t index) const;
    std::string SectionCommentAt(const std::string &section, uint32_t index) const;
    bool RemoveSectionComment(uint32_t section, uint32_t index);
    bool RemoveSectionComment(const std::string &section, uint32_t index);
    bool RemoveSectionComments(uint32_t section);
    bool RemoveSectionComments(const std::string &section);

private:
    struct Section {
        std::vector<std::string> names;
        std::vector<std::string> values;
        std::vector<std::string> comments;
    };

    const Section *SectionAt(uint32_t index) const;
    Section *SectionAt(uint32_t index);

    bool caseFolding_ = true;
    std::string path_;
    std::vector<Section> sections_;
    std::vector<std::string> sectionNames_;
    std::vector<std::string> fileComments_;
};
