/*
 * Answers the wall clock from gettimeofday, turning microseconds into nanoseconds: 250 become
 * 250000. Failure returns 0, *out unwritten.
 */
#include "ipc/WallClock.h"

#include <sys/time.h>

int GetTimeOfDayNs(WallTime *out, int kind)
{
    if (kind != kWallClockGetTimeOfDay || out == nullptr)
        return 0;
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0)
        return 0;
    out->Seconds = static_cast<uint64_t>(now.tv_sec);
    out->Nanoseconds = static_cast<int64_t>(now.tv_usec) * 1000;
    return 1;
}
