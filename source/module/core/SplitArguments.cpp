/*
 * Scans the line once from left to right, with pos always moving past the word just taken. The
 * line a "b c" d gives the three words a, b c and d.
 */
#include "core/SplitArguments.h"

#include <string_view>

bool SplitArguments(const char *text, std::vector<std::string> &words)
{
    // Cleared before the test, so a false return also leaves the list empty.
    words.clear();
    if (!text || !*text)
        return false;
    constexpr std::string_view kSeparators = " \t";
    const std::string_view line(text);
    size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(kSeparators, pos);
        if (pos == std::string_view::npos)
            break;
        if (line[pos] == '"') {
            const size_t close = line.find('"', pos + 1);
            // A quote that is never closed runs to the end of the line.
            const size_t end = close == std::string_view::npos ? line.size() : close;
            const std::string_view word = line.substr(pos + 1, end - pos - 1);
            if (word.find_first_not_of(kSeparators) != std::string_view::npos)
                words.emplace_back(word);
            pos = close == std::string_view::npos ? line.size() : close + 1;
        } else {
            // A quote inside a bare word is an ordinary character.
            size_t end = line.find_first_of(kSeparators, pos);
            if (end == std::string_view::npos)
                end = line.size();
            words.emplace_back(line.substr(pos, end - pos));
            pos = end;
        }
    }
    // A line of blanks alone also gives true, with no words.
    return true;
}
