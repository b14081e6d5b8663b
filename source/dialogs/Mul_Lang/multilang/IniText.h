#pragma once

#include <string>

#include "multilang/KelvoExport.h"

namespace kelvo {

// Bits of the trim mode: 1 trims the start, 2 the end.
constexpr unsigned long kTrimLeft = 1;
constexpr unsigned long kTrimRight = 2;
constexpr unsigned long kTrimBoth = kTrimLeft | kTrimRight;

// Removes blanks, tabs and carriage returns from the chosen ends. A text made
// only of such characters is left as it is.
KELVO_API void RemoveSpaceChar(std::string &text, unsigned long mode);

// Replaces the search text until none is left, each search starting again at
// the beginning. An empty search text, or a replacement that contains the
// search text, would never end; both leave the text unchanged.
KELVO_API void ReplaceString(std::string &text, const std::string &search, const std::string &replacement);

// Multibyte conversions with a conversion state kept between calls; a
// non-zero reset clears it first. A text that cannot be converted gives an
// empty result. Not for use on two threads at once.
KELVO_API std::string ToStringA(const std::wstring &text, unsigned int reset);
KELVO_API std::wstring ToStringW(const std::string &text, unsigned int reset);

} // namespace kelvo
