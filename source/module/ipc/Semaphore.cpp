/*
 * Wakes threads of this process through a POSIX semaphore that starts at zero, so a wait blocks
 * until a post. Create must succeed first; Close returns the object to its unopened state, and no
 * lock guards the handle between these calls.
 */
#include "ipc/Semaphore.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "ipc/ServiceResult.h"
#include "ipc/WallClock.h"

namespace {
constexpr int kCreateAttempts = 1000;
}

Semaphore::~Semaphore() { Close(); }

uint32_t Semaphore::Create()
{
    if (handle_)
        return kServiceOk;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        WallTime now{};
        if (GetTimeOfDayNs(&now, kWallClockGetTimeOfDay) != 1)
            return kServiceNotOpen;
        // Longest name with nanoseconds below 1e9: 4 + 16 + 1 + 8 characters and the terminator,
        // 30 of 32 bytes.
        char name[32];
        snprintf(name, sizeof name, "/ng_%llx_%lx", static_cast<unsigned long long>(now.Seconds),
                 static_cast<unsigned long>(now.Nanoseconds));
        // O_EXCL: a name taken by another creator at the same moment is
        // never shared nor unlinked under it; try the next moment instead.
        sem_t *sem = sem_open(name, O_CREAT | O_EXCL, 0600, 0U);
        // Any failure is retried, not only a taken name, so a lasting error is reported after 1000
        // attempts.
        if (sem == SEM_FAILED)
            continue;
        sem_unlink(name);
        handle_ = sem;
        return kServiceOk;
    }
    return kServiceNotOpen;
}

uint32_t Semaphore::Post()
{
    if (!handle_ || sem_post(handle_) != 0)
        return kServiceNotOpen;
    return kServiceOk;
}

uint32_t Semaphore::Wait()
{
    if (!handle_)
        return kServiceNotOpen;
    while (sem_wait(handle_) != 0) {
        if (errno != EINTR)
            return kServiceNotOpen;
    }
    return kServiceOk;
}

uint32_t Semaphore::Close()
{
    if (!handle_)
        return kServiceOk;
    sem_t *sem = handle_;
    // Cleared before closing, so even after a failed close the destructor does not close the
    // handle twice.
    handle_ = nullptr;
    return sem_close(sem) == 0 ? kServiceOk : kServiceNotOpen;
}
