#include "ipc/ProcessIdentity.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct ProcessStat {
    char state = 0;
    long threads = 0;
    unsigned long long startTime = 0;
};

// Reads the state (field 3), the thread count (field 20) and the start time
// (field 22) of /proc/<pid>/stat. The command name (field 2) may hold blanks
// and parentheses, so the fields are counted from its last ')'.
bool ReadStat(pid_t pid, ProcessStat *stat)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *end = std::strrchr(text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0')
        return false;
    stat->state = end[2];
    const char *field = end + 2; // field 3
    for (int i = 3; i < 22; ++i) {
        field = std::strchr(field, ' ');
        if (field == nullptr)
            return false;
        ++field;
        if (i + 1 == 20)
            stat->threads = std::strtol(field, nullptr, 10);
    }
    char *after = nullptr;
    errno = 0;
    stat->startTime = std::strtoull(field, &after, 10);
    return errno == 0 && after != field;
}

// The id's check in the high half, the start time folded in the low half.
// A stamp met beside another id (an entry moved without its stamp, by a
// process killed half way or by one that keeps no stamps) shows as not its
// own, so that only a stamp recorded for the id can tell of a reused id.
uint32_t IdCheck(pid_t pid) { return (static_cast<uint32_t>(pid) * 2654435761u) >> 16; }

uint32_t MakeStamp(pid_t pid, unsigned long long startTime)
{
    uint32_t folded = static_cast<uint32_t>(startTime ^ (startTime >> 16) ^ (startTime >> 32) ^ (startTime >> 48));
    folded &= 0xFFFFu;
    return IdCheck(pid) << 16 | (folded != 0 ? folded : 1);
}

} // namespace

uint32_t ProcessIdentity::StartStamp(pid_t pid)
{
    ProcessStat stat;
    return pid > 0 && ReadStat(pid, &stat) ? MakeStamp(pid, stat.startTime) : 0;
}

bool ProcessIdentity::IsGone(pid_t pid, uint32_t recordedStamp)
{
    if (pid <= 0)
        return true;
    if (kill(pid, 0) == -1 && errno == ESRCH)
        return true;
    ProcessStat stat;
    if (!ReadStat(pid, &stat))
        return false; // gone since, or no /proc: the next look decides
    // A leader that ended with pthread_exit shows as a zombie while its other
    // threads still run; only a zombie with no thread but itself has ended.
    if (stat.state == 'X' || (stat.state == 'Z' && stat.threads <= 1))
        return true;
    if (recordedStamp == 0 || recordedStamp >> 16 != IdCheck(pid))
        return false;
    return MakeStamp(pid, stat.startTime) != recordedStamp;
}
