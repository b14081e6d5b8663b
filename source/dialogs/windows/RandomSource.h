#pragma once

#include <cstdint>
#include <functional>

// 32-bit values from the system's cryptographic source. Tests replace it to
// see given orders; the replacement holds for every keyboard made after it.
using RandomSource = std::function<uint32_t()>;

uint32_t SystemRandom32();
RandomSource &KeyboardRandomSource();
