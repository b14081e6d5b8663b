#include "multilang/IniText.h"

#include <clocale>
#include <cwchar>
#include <locale.h>
#include <utility>

namespace kelvo {

namespace {
constexpr const char *kSpaceChars = " \t\r";
}

void RemoveSpaceChar(std::string &text, unsigned long mode)
{
    const size_t first = text.find_first_not_of(kSpaceChars);
    if (first == std::string::npos)
        return;
    if (mode & kTrimRight)
        text.erase(text.find_last_not_of(kSpaceChars) + 1);
    if (mode & kTrimLeft)
        text.erase(0, first);
}

void ReplaceString(std::string &text, const std::string &search, const std::string &replacement)
{
    if (text.empty() || search.empty() || replacement.find(search) != std::string::npos)
        return;
    // Same result as replacing the first occurrence and searching again from
    // the beginning, in one pass: `done` never holds the search text, so the
    // first occurrence to complete while characters move over is the
    // leftmost one; its replacement goes back in front of the rest.
    std::string done;
    done.reserve(text.size());
    std::string rest(text.rbegin(), text.rend()); // next character at the back
    while (!rest.empty()) {
        done += rest.back();
        rest.pop_back();
        if (done.size() >= search.size() &&
            done.compare(done.size() - search.size(), search.size(), search) == 0) {
            done.resize(done.size() - search.size());
            rest.append(replacement.rbegin(), replacement.rend());
        }
    }
    text = std::move(done);
}

std::string ToStringA(const std::wstring &text, unsigned int reset)
{
    static std::mbstate_t state{};
    if (reset)
        state = std::mbstate_t{};
    const wchar_t *src = text.c_str();
    std::mbstate_t probe = state;
    const size_t needed = std::wcsrtombs(nullptr, &src, 0, &probe);
    if (needed == static_cast<size_t>(-1))
        return {};
    std::string out(needed, '\0');
    src = text.c_str();
    if (std::wcsrtombs(out.data(), &src, needed + 1, &state) == static_cast<size_t>(-1))
        return {};
    return out;
}

std::wstring ToStringW(const std::string &text, unsigned int reset)
{
    static std::mbstate_t state{};
    if (reset)
        state = std::mbstate_t{};

    // The conversion runs under the character classes of the "English"
    // locale where the system has one; the switch is this thread's only.
    locale_t english = newlocale(LC_CTYPE_MASK, "English", static_cast<locale_t>(0));
    locale_t previous = english ? uselocale(english) : static_cast<locale_t>(0);

    std::wstring out;
    const char *src = text.c_str();
    std::mbstate_t probe = state;
    const size_t needed = std::mbsrtowcs(nullptr, &src, 0, &probe);
    if (needed != static_cast<size_t>(-1)) {
        out.assign(needed, L'\0');
        src = text.c_str();
        if (std::mbsrtowcs(out.data(), &src, needed + 1, &state) == static_cast<size_t>(-1))
            out.clear();
    }

    if (english) {
        uselocale(previous);
        freelocale(english);
    }
    return out;
}

} // namespace kelvo
