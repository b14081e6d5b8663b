/*
 * Fills the placeholders in one scan from left to right, so a number already inserted is not
 * scanned again.
 */
#include "multilang/WindowTextFormat.h"

namespace kelvo {

std::string FormatWindowText(const std::string &text, std::initializer_list<long> values)
{
    std::string out;
    out.reserve(text.size() + 16);
    auto next = values.begin();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t end = i + 1;
        std::string flag;
        if (end < text.size() && text[end] == ' ') {
            flag = " ";
            ++end;
        }
        // Skips just the l of "ld", so that end stands on the d in both forms.
        if (end + 1 < text.size() && text[end] == 'l' && text[end + 1] == 'd')
            ++end;
        if (end < text.size() && text[end] == 'd' && next != values.end()) {
            out += flag + std::to_string(*next++);
            i = end;
            continue;
        }
        // i has not moved, so the loop copies whatever follows the percent sign as ordinary text.
        out += '%';
    }
    return out;
}

} // namespace kelvo
