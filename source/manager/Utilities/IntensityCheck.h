#pragma once

#include <cstddef>

namespace keystead {

constexpr int kPinDuplicated = -6;
constexpr int kPinSequential = -7;
constexpr int kPinFewDifferent = -5;

// The manager's own PIN-strength rule: 0 accepted; -6 pairs of repeated
// characters in a run, -7 a run of successive characters, -5 fewer than
// three different characters, in that order.
int IntensityCheck(const char *pin, size_t length);

} // namespace keystead
