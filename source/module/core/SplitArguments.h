#pragma once

#include <string>
#include <vector>

// Splits a command line into words at blanks and tabs; a double-quoted
// phrase is one word without its quotes (and is dropped when it holds only
// blanks and tabs). No escapes. False for a null or empty text.
bool SplitArguments(const char *text, std::vector<std::string> &words);
