#pragma once

#include <sys/types.h>

#include <cstdint>

// Tells whether a process recorded earlier is still the same process. A
// process id alone is not enough: the system hands a freed id to the next
// process it starts, so the record keeps the process's start time beside it.
class ProcessIdentity {
public:
    // A non-zero 32-bit stamp of pid and its start time (clock ticks since
    // boot); 0 when it cannot be read (no such process, no /proc).
    static uint32_t StartStamp(pid_t pid);

    // True only when pid is certainly not the recorded process any more: no
    // process has that id, it has ended and waits to be reaped, or the id now
    // belongs to a process started at another time. A stamp of 0 (unknown)
    // or one recorded for another id leaves the id alone to decide.
    static bool IsGone(pid_t pid, uint32_t recordedStamp);
};
