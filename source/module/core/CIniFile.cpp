/*
 * Keeps an INI file in memory as ordered lists and converts it from and to text. Section names and
 * section bodies sit in two parallel vectors, as do the names and values of entries, so an insert
 * or erase must touch both. Calls by name look up an index and pass it to the code that works by
 * index; kNotFound is out of range there, so a missing name ends as an ordinary failure. Edits
 * stay in memory until Save rewrites the file.
 */
#include "core/CIniFile.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Appends the file to text in chunks. On false, text may already hold part of it.
bool ReadAll(const std::string &path, std::string &text)
{
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        // Tested before appending: a file of exactly 1048576 bytes is accepted, one byte more is
        // refused.
        if (text.size() + got > static_cast<size_t>(CIniFile::kMaxFileBytes))
            return false;
        text.append(chunk, got);
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart.
    return !std::ferror(file.get());
}

bool WriteText(std::FILE *file, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

} // namespace

CIniFile::CIniFile(std::string path) : path_(std::move(path)) {}

std::string CIniFile::Fold(const std::string &name) const
{
    if (!caseFolding_)
        return name;
    std::string folded = name;
    // tolower is undefined for negative values other than EOF, hence the cast. Folding works byte
    // by byte, so multi-byte characters are not folded as a whole.
    for (char &c : folded)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// Null for an index out of range, kNotFound included. The pointer goes stale once a section is
// added or removed.
const CIniFile::Section *CIniFile::SectionAt(uint32_t index) const
{
    return index < sections_.size() ? &sections_[index] : nullptr;
}

CIniFile::Section *CIniFile::SectionAt(uint32_t index)
{
    return index < sections_.size() ? &sections_[index] : nullptr;
}

// The first match wins, so of several sections with one name only the first is reached by name.
uint32_t CIniFile::FindSection(const std::string &name) const
{
    const std::string folded = Fold(name);
    for (size_t i = 0; i < sectionNames_.size(); ++i) {
        if (Fold(sectionNames_[i]) == folded)
            return static_cast<uint32_t>(i);
    }
    return kNotFound;
}

uint32_t CIniFile::FindEntry(uint32_t section, const std::string &name) const
{
    const Section *s = SectionAt(section);
    if (!s)
        return kNotFound;
    const std::string folded = Fold(name);
    for (size_t i = 0; i < s->names.size(); ++i) {
        if (Fold(s->names[i]) == folded)
            return static_cast<uint32_t>(i);
    }
    return kNotFound;
}

// Both lists grow together, which keeps a name and its section at the same index.
uint32_t CIniFile::AddSection(const std::string &name)
{
    sectionNames_.push_back(name);
    sections_.emplace_back();
    return static_cast<uint32_t>(sections_.size() - 1);
}

// Replaces the value of an existing entry whatever create says; create only allows a missing
// section or entry to be added. The stored name keeps its first spelling: putting "PORT" over
// "Port" changes just the value.
bool CIniFile::PutEntry(const std::string &section, const std::string &name, const std::string &value, bool create)
{
    uint32_t s = FindSection(section);
    const uint32_t e = FindEntry(s, name);
    // An entry can only be found in an existing section, so s is a valid index here.
    if (e != kNotFound) {
        sections_[s].values[e] = value;
        return true;
    }
    if (!create)
        return false;
    if (s == kNotFound)
        s = AddSection(section);
    sections_[s].names.push_back(name);
    sections_[s].values.push_back(value);
    return true;
}

bool CIniFile::PutEntryAt(uint32_t section, uint32_t entry, const std::string &value)
{
    Section *s = SectionAt(section);
    if (!s || entry >= s->values.size())
        return false;
    s->values[entry] = value;
    return true;
}

bool CIniFile::PutInt(const std::string &section, const std::string &name, int value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d", value);
    return PutEntry(section, name, text, true);
}

bool CIniFile::PutDouble(const std::string &section, const std::string &name, double value)
{
    // The longest double needs a sign, 309 digits, the point and 6 decimals, 317 characters in
    // all.
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return PutEntry(section, name, text, true);
}

bool CIniFile::PutFormatted(const std::string &section, const std::string &name, const char *format, ...)
{
    // Zeroed so that the text is terminated even when formatting fails.
    char text[kFormatBytes] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return PutEntry(section, name, text, true);
}

// The fallback stands for a missing entry only; an entry present with no value gives an empty
// string.
std::string CIniFile::GetEntry(const std::string &section, const std::string &name,
                               const std::string &fallback) const
{
    const uint32_t s = FindSection(section);
    const uint32_t e = FindEntry(s, name);
    return e == kNotFound ? fallback : sections_[s].values[e];
}

std::string CIniFile::GetEntryAt(uint32_t section, uint32_t entry, const std::string &fallback) const
{
    const Section *s = SectionAt(section);
    if (!s || entry >= s->values.size())
        return fallback;
    return s->values[entry];
}

// The fallback travels as text through the same parser. An entry that exists but does not start
// with a number gives 0, not the fallback; "12x" gives 12.
int CIniFile::GetInt(const std::string &section, const std::string &name, int fallback) const
{
    char text[32];
    std::snprintf(text, sizeof text, "%d", fallback);
    // strtol with clamping: atoi is undefined for numbers out of range.
    const long value = std::strtol(GetEntry(section, name, text).c_str(), nullptr, 10);
    // Where long has 64 bits, 3000000000 comes back as INT_MAX; where it has 32, strtol has
    // already clamped it.
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The fallback passes through "%f" and so keeps six decimals, as values stored by PutDouble do.
double CIniFile::GetDouble(const std::string &section, const std::string &name, double fallback) const
{
    char text[512];
    std::snprintf(text, sizeof text, "%f", fallback);
    return std::strtod(GetEntry(section, name, text).c_str(), nullptr);
}

int CIniFile::ScanEntry(const std::string &section, const std::string &name, const char *format, ...) const
{
    const std::string value = GetEntry(section, name, "");
    // vsscanf would report EOF, a negative number, for an empty text; callers get 0 matches
    // instead.
    if (value.empty())
        return 0;
    va_list args;
    va_start(args, format);
    const int result = std::vsscanf(value.c_str(), format, args);
    va_end(args);
    return result;
}

bool CIniFile::RemoveEntry(const std::string &section, const std::string &name)
{
    const uint32_t s = FindSection(section);
    const uint32_t e = FindEntry(s, name);
    if (e == kNotFound)
        return false;
    // Name and value must go together, or later names would pair with the wrong values. Indexes of
    // later entries drop by one.
    sections_[s].names.erase(sections_[s].names.begin() + e);
    sections_[s].values.erase(sections_[s].values.begin() + e);
    return true;
}

// Removes the first section of that name with its entries and comments; indexes of later sections
// drop by one.
bool CIniFile::RemoveSection(const std::string &section)
{
    const uint32_t s = FindSection(section);
    if (s == kNotFound)
        return false;
    sections_.erase(sections_.begin() + s);
    sectionNames_.erase(sectionNames_.begin() + s);
    return true;
}

// Empties the document in memory only; the path is kept and the file stays as it is until Save.
void CIniFile::RemoveAll()
{
    sections_.clear();
    sectionNames_.clear();
    fileComments_.clear();
}

// An empty result can also be the name of a nameless section; compare the index with SectionCount
// to tell.
std::string CIniFile::SectionNameAt(uint32_t index) const
{
    return index < sectionNames_.size() ? sectionNames_[index] : std::string();
}

uint32_t CIniFile::EntryCount(uint32_t section) const
{
    const Section *s = SectionAt(section);
    return s ? static_cast<uint32_t>(s->names.size()) : 0;
}

uint32_t CIniFile::EntryCount(const std::string &section) const
{
    return EntryCount(FindSection(section));
}

std::string CIniFile::EntryNameAt(uint32_t section, uint32_t entry) const
{
    const Section *s = SectionAt(section);
    return s && entry < s->names.size() ? s->names[entry] : std::string();
}

std::string CIniFile::EntryNameAt(const std::string &section, uint32_t entry) const
{
    return EntryNameAt(FindSection(section), entry);
}

void CIniFile::AddFileComment(const std::string &text)
{
    fileComments_.push_back(text);
}

std::string CIniFile::FileCommentAt(uint32_t index) const
{
    return index < fileComments_.size() ? fileComments_[index] : std::string();
}

bool CIniFile::RemoveFileComment(uint32_t index)
{
    if (index >= fileComments_.size())
        return false;
    fileComments_.erase(fileComments_.begin() + index);
    return true;
}

uint32_t CIniFile::SectionCommentCount(uint32_t section) const
{
    const Section *s = SectionAt(section);
    return s ? static_cast<uint32_t>(s->comments.size()) : 0;
}

uint32_t CIniFile::SectionCommentCount(const std::string &section) const
{
    return SectionCommentCount(FindSection(section));
}

// False means that there is no such section; unlike PutEntry, this never creates one.
bool CIniFile::AddSectionComment(uint32_t section, const std::string &text)
{
    Section *s = SectionAt(section);
    if (!s)
        return false;
    s->comments.push_back(text);
    return true;
}

bool CIniFile::AddSectionComment(const std::string &section, const std::string &text)
{
    return AddSectionComment(FindSection(section), text);
}

std::string CIniFile::SectionCommentAt(uint32_t section, uint32_t index) const
{
    const Section *s = SectionAt(section);
    return s && index < s->comments.size() ? s->comments[index] : std::string();
}

std::string CIniFile::SectionCommentAt(const std::string &section, uint32_t index) const
{
    return SectionCommentAt(FindSection(section), index);
}

bool CIniFile::RemoveSectionComment(uint32_t section, uint32_t index)
{
    Section *s = SectionAt(section);
    if (!s || index >= s->comments.size())
        return false;
    s->comments.erase(s->comments.begin() + index);
    return true;
}

bool CIniFile::RemoveSectionComment(const std::string &section, uint32_t index)
{
    return RemoveSectionComment(FindSection(section), index);
}

// True for any existing section, even one that had no comments.
bool CIniFile::RemoveSectionComments(uint32_t section)
{
    Section *s = SectionAt(section);
    if (!s)
        return false;
    s->comments.clear();
    return true;
}

bool CIniFile::RemoveSectionComments(const std::string &section)
{
    return RemoveSectionComments(FindSection(section));
}

// Adds to what the document already holds; call RemoveAll first to start afresh.
bool CIniFile::Load()
{
    std::string text;
    if (!ReadAll(path_, text))
        return false;

    // Entries ahead of the first header go into a section with an empty name, created by PutEntry.
    std::string current;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Accepts both "\r\n" and "\n" line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // A leading tab is unprintable as well and ends the load, while a leading space does not.
        if (!std::isprint(static_cast<unsigned char>(line[0])))
            return false;

        // The first of these marks decides the kind of line: "a=b;c" is an entry with the value
        // "b;c", but "a;b=c" is the comment "b=c". Nothing is trimmed, so "a = b" has the name "a
        // " with its space.
        const size_t mark = line.find_first_of(";#[=");
        if (mark == std::string::npos) {
            PutEntry(current, line, "", true);
        } else if (line[mark] == ';' || line[mark] == '#') {
            // Comments belong to the file until a section exists, then to the current section.
            if (sections_.empty())
                AddFileComment(line.substr(mark + 1));
            else
                AddSectionComment(current, line.substr(mark + 1));
        } else if (line[mark] == '=') {
            PutEntry(current, line.substr(0, mark), line.substr(mark + 1), true);
        } else {
            // Searching from the end lets a name contain a bracket: "[a]b]" gives "a]b". A header
            // without a closing bracket is skipped and the current section stays.
            const size_t close = line.rfind(']');
            if (close == std::string::npos || close < mark)
                continue;
            current = line.substr(mark + 1, close - mark - 1);
            AddSection(current);
        }
    }
    return !sections_.empty();
}

bool CIniFile::Save() const
{
    // Opening for writing empties the old file at once, so after a later failure its former
    // content is gone.
    FileHandle file(std::fopen(path_.c_str(), "wb"));
    if (!file)
        return false;
    // Once a write fails, ok stays false and the short circuit skips the remaining writes.
    bool ok = true;
    for (const auto &comment : fileComments_)
        ok = ok && WriteText(file.get(), ";" + comment + "\r\n");
    if (!fileComments_.empty())
        ok = ok && WriteText(file.get(), "\r\n");
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section &s = sections_[i];
        ok = ok && WriteText(file.get(), "[" + sectionNames_[i] + "]\r\n");
        // Comments come out ahead of the entries, wherever they stood between them when read.
        for (const auto &comment : s.comments)
            ok = ok && WriteText(file.get(), ";" + comment + "\r\n");
        for (size_t e = 0; e < s.names.size(); ++e) {
            // A bare name is read back by Load as an entry with an empty value, so the round trip
            // holds.
            const std::string line = s.values[e].empty() ? s.names[e] : s.names[e] + "=" + s.values[e];
            ok = ok && WriteText(file.get(), line + "\r\n");
        }
        ok = ok && WriteText(file.get(), "\r\n");
    }
    // Buffered data may fail only when it is pushed out, so the flush counts in the result; the
    // closer ignores what fclose returns.
    return std::fflush(file.get()) == 0 && ok;
}
