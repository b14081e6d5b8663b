/*
 * Parses INI text into named sections and writes it back. The loads end in LoadLines, which
 * empties the document, cuts the text at newlines and passes each non-empty line to _ProcessLine;
 * that acts on the type _ParseLine reports and remembers the section for the pairs that follow.
 * The first refused line ends the load, so a false result can leave a partly filled document. The
 * map owns the sections, and a new load invalidates pointers handed out earlier.
 */
#include "multilang/IniFile.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "multilang/IniText.h"

namespace kelvo {

namespace {

// unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Reads the whole file, refusing one above the limit.
bool ReadBounded(const std::string &path, std::string &text)
{
    FileHandle file(std::fopen(path.c_str(), "r"));
    if (!file)
        return false;
    text.clear();
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        // Checked before the append, so the text never grows past the limit; a file of exactly
        // kMaxFileBytes still passes.
        if (text.size() + got > static_cast<size_t>(IniFile::kMaxFileBytes))
            return false;
        text.append(chunk, got);
    }
    return !std::ferror(file.get());
}

void Unescape(std::string &value)
{
    static const char kLetters[] = {'r', 'n', 't'};
    static const char kControls[] = {'\r', '\n', '\t'};
    // Two backslashes before a letter are parked as byte 1, so that the single-backslash
    // replacement cannot hit their second half. A backslash and n become a newline, while two
    // backslashes and n end as one backslash and n after the last replacement below.
    for (int i = 0; i < 3; ++i) {
        const std::string doubled = std::string("\\\\") + kLetters[i];
        ReplaceString(value, doubled, std::string(1, '\x01'));
        ReplaceString(value, std::string("\\") + kLetters[i], std::string(1, kControls[i]));
        ReplaceString(value, std::string(1, '\x01'), doubled);
    }
    ReplaceString(value, "\\\\", "\\");
}

} // namespace

IniFile::LineType IniFile::_ParseLine(const std::string &line, std::string &key, std::string &value)
{
    std::string text = line;
    // A line of blanks only comes back untrimmed; it holds no '=' and so ends as kOther.
    RemoveSpaceChar(text, kTrimLeft);
    if (text.empty())
        return kOther;
    if (text[0] == '#' || text[0] == ';')
        return kComment;
    if (text[0] == '[') {
        // A header without its closing bracket takes the rest of the line.
        const size_t close = text.rfind(']');
        // The last bracket counts: "[a]b]" names the section "a]b", and "[abc" names "abc". "[]"
        // gives an empty name, which CreateSection refuses, ending the load.
        key = close == std::string::npos || close == 0 ? text.substr(1) : text.substr(1, close - 1);
        return kSection;
    }
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return kOther;
    key = text.substr(0, eq);
    RemoveSpaceChar(key, kTrimBoth);
    value = text.substr(eq + 1);
    Unescape(value);
    return kKeyValue;
}

bool IniFile::_ProcessLine(const std::string &line, IniSection *&current)
{
    if (line.empty())
        return true;
    std::string key, value;
    switch (_ParseLine(line, key, value)) {
    case kSection: {
        // A repeated header returns to the section already there, so a key given under both
        // headers counts as a duplicate.
        IniSection *section = CreateSection(key);
        if (section)
            current = section;
        return section != nullptr;
    }
    case kKeyValue:
        // A pair before any header has no section to go to.
        return current != nullptr && current->AddKeyValue(key, value);
    default:
        return true;
    }
}

bool IniFile::LoadLines(const std::string &text)
{
    ClearUp();
    IniSection *current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start && !_ProcessLine(text.substr(start, end - start), current))
            return false;
        start = end + 1;
    }
    return true;
}

bool IniFile::Load(const std::string &path)
{
    std::string text;
    // Reading and the zero-byte check come before LoadLines clears anything, so a failure up to
    // there keeps the old document.
    if (!ReadBounded(path, text))
        return false;
    // No INI text holds a zero byte; a file with one is damaged.
    if (text.find('\0') != std::string::npos)
        return false;
    return LoadLines(text);
}

bool IniFile::Load(const char *text)
{
    if (!text || !*text)
        return false;
    return LoadLines(text);
}

bool IniFile::LoadText(const std::string &text)
{
    // The char pointer selects the text overload; passing the string itself would take it as a
    // file path.
    return Load(text.c_str());
}

IniSection *IniFile::GetSection(const std::string &name) const
{
    const auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : it->second.get();
}

IniSection *IniFile::CreateSection(const std::string &name)
{
    if (name.empty())
        return nullptr;
    auto &slot = sections_[name];
    if (!slot)
        slot = std::make_unique<IniSection>(name);
    return slot.get();
}

void IniFile::ClearUp()
{
    sections_.clear();
}

size_t IniFile::Output(char *buffer) const
{
    if (sections_.empty())
        return 0;
    size_t count = 0;
    for (const auto &[name, section] : sections_) {
        if (buffer) {
            char *at = buffer + count;
            *at++ = '[';
            std::memcpy(at, name.data(), name.size());
            at += name.size();
            // Four bytes are the three characters and a closing zero, which the next write
            // replaces. The 4 added to count is a different sum: both brackets, CR and LF. A
            // section "a" holding k=v counts 5 + 5, and the result is 11 with the final zero.
            std::memcpy(at, "]\r\n", 4);
        }
        count += name.size() + 4;
        count += section->Output(buffer ? buffer + count : nullptr);
    }
    if (buffer)
        buffer[count] = '\0';
    return count + 1;
}

} // namespace kelvo
