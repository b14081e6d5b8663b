/*
 * Finds the Base64 body between the armour lines, drops what is not Base64, and hands the rest to
 * the decoder.
 */
#include "core/PemToDer.h"

#include <string>
#include <string_view>

#include "core/Base64.h"

namespace {

bool IsBodyChar(char c)
{
    return Base64DecodeChar(c) >= 0;
}

constexpr std::string_view kDashes = "-----";

} // namespace

long PemToDer(const char *pem, size_t length, uint8_t *out, size_t outCapacity)
{
    if (!pem)
        return -1;
    const std::string_view text(pem, length);

    size_t pos = 0;
    bool trimEnd = false;
    const size_t begin = text.find(kDashes);
    // Text before the first dashes is skipped. The header line needs both its dash groups, or the
    // text is malformed.
    if (begin != std::string_view::npos) {
        const size_t close = text.find(kDashes, begin + kDashes.size());
        if (close == std::string_view::npos)
            return -1;
        pos = close + kDashes.size();
        trimEnd = true;
    }

    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '\r' || c == '\n') {
            trimEnd = true;
            continue;
        }
        // Only line breaks may stand before the body; a blank here is an error.
        if (!IsBodyChar(c))
            return -1;
        break;
    }
    if (pos >= text.size())
        return -1;

    size_t end = text.find(kDashes, pos);
    if (end == std::string_view::npos)
        end = text.size();
    // The copy loop skips stray characters anyway; trimming them here keeps them out of the
    // capacity estimate.
    if (trimEnd) {
        while (end > pos && !IsBodyChar(text[end - 1]))
            --end;
    }

    const size_t bodyLength = end - pos;
    // Dividing first avoids overflow. A body of 10 gives 6 + 1 = 7 bytes. Line breaks inside the
    // body are counted too.
    if (bodyLength / 4 * 3 + bodyLength % 4 * 3 / 4 > outCapacity)
        return 0;

    std::string body;
    body.reserve(bodyLength);
    for (size_t i = pos; i < end; ++i) {
        if (IsBodyChar(text[i]))
            body += text[i];
    }
    const long decoded = Base64Decode(out, outCapacity, body.data(), body.size());
    return decoded < 0 ? -1 : decoded;
}
