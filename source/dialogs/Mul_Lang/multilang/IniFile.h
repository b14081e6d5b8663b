#pragma once

#include <map>
#include <memory>
#include <string>

#include "multilang/IniSection.h"
#include "multilang/KelvoExport.h"

namespace kelvo {

// An INI document of named sections, read from a file or from text. Lines
// are "[name]" headers, "key=value" pairs (key trimmed, value kept as it
// stands apart from its \r \n \t escapes) and "#" or ";" comments. A
// duplicate key in a section or an empty section name stops a load.
class KELVO_API IniFile {
public:
    enum LineType { kSection = 1, kKeyValue = 2, kComment = 3, kOther = 4 };

    // Larger files, and files holding a zero byte, are refused: no INI file
    // of the system comes near either.
    static constexpr long kMaxFileBytes = 1L << 20;

    IniFile() = default;
    ~IniFile() = default;
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    // Reads the file at a path. False when it cannot be opened (the document
    // stays as it was) or at the first refused line (what came before stays).
    bool Load(const std::string &path);
    // Reads a zero-terminated text the same way; an empty text is false and
    // keeps the document.
    bool Load(const char *text);
    bool LoadText(const std::string &text);

    // Null for an empty document or an unknown name; valid until ClearUp.
    IniSection *GetSection(const std::string &name) const;
    // The present section of that name or a new one; null for an empty name.
    IniSection *CreateSection(const std::string &name);

    void ClearUp();
    bool Empty() const { return sections_.empty(); }
    const std::map<std::string, std::unique_ptr<IniSection>> &Sections() const { return sections_; }

    // Writes every section ("[name]\r\n" and its pairs) and returns the
    // buffer size needed, the closing zero included; 0 for an empty document.
    // A null buffer only computes the size.
    size_t Output(char *buffer) const;

    static LineType _ParseLine(const std::string &line, std::string &key, std::string &value);
    bool _ProcessLine(const std::string &line, IniSection *&current);

private:
    bool LoadLines(const std::string &text);

    std::map<std::string, std::unique_ptr<IniSection>> sections_;
};

} // namespace kelvo
