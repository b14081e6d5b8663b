#pragma once

#include <initializer_list>
#include <string>

#include "multilang/KelvoExport.h"

namespace kelvo {

// Fills the integer placeholders ("%d", "%ld", and "% d" with its blank) of a window
// text with the values in order. A text from a language file is never used
// as a printf format: every other "%" is copied as it stands, "%%" gives one
// "%", and a placeholder beyond the values is left in the text.
KELVO_API std::string FormatWindowText(const std::string &text, std::initializer_list<long> values);

} // namespace kelvo
