/*
 * Builds the dump line by line in one string; whole lines end with a line feed, the rest does not.
 */
#include "core/HexDump.h"

namespace {

constexpr size_t kBytesPerLine = 16;

void AppendLine(std::string &out, const uint8_t *bytes, size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += "    ";
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
        out += ' ';
        // Exactly eight bytes get no separator, as nothing follows it.
        if (i == 7 && n > 8)
            out += "- ";
    }
    // A missing byte takes 3 columns, a missing separator 2: five bytes fill 15 columns and get 33
    // + 2 spaces, making the full 50.
    if (n < kBytesPerLine) {
        out.append(3 * (kBytesPerLine - n), ' ');
        if (n < 9)
            out.append(2, ' ');
    }
    out += "    ";
    for (size_t i = 0; i < n; ++i)
        out += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
}

} // namespace

std::string FormatHexDump(const uint8_t *data, size_t length)
{
    std::string out;
    if (!data)
        return out;
    size_t at = 0;
    for (; at + kBytesPerLine <= length; at += kBytesPerLine) {
        AppendLine(out, data + at, kBytesPerLine);
        out += '\n';
    }
    if (at < length)
        AppendLine(out, data + at, length - at);
    return out;
}
