#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Hex dump of a byte buffer for diagnostic lines: 16 bytes a line, "- "
// after the eighth, then the bytes as characters ("." for unprintable ones).
// The last, partial line is padded so its characters line up and carries no
// line end. No data gives an empty text.
std::string FormatHexDump(const uint8_t *data, size_t length);
