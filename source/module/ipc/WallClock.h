#pragma once

#include <cstdint>

// Wall-clock time as seconds and nanoseconds.
struct WallTime {
    uint64_t Seconds;
    int64_t Nanoseconds;
};

inline constexpr int kWallClockGetTimeOfDay = 1;

// Reads the wall clock for kind 1 and returns 1; any other kind returns 0 and
// leaves *out untouched.
int GetTimeOfDayNs(WallTime *out, int kind);
