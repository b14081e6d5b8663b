/*
 * Compares the creator, owner and mode in an object's ipc_perm with this process's effective ids,
 * fetching the status first for a semaphore set.
 */
#include "ipc/IpcOwnership.h"

#include <sys/sem.h>
#include <unistd.h>

#include "ipc/IpcWarning.h"

namespace {

void LogRefusal(const ipc_perm &perm, const char *kind, int id)
{
    LogIpcWarning("refusing %s %d: not this user's own (creator %u:%u, owner %u:%u, mode %03o)", kind, id,
                  static_cast<unsigned>(perm.cuid), static_cast<unsigned>(perm.cgid), static_cast<unsigned>(perm.uid),
                  static_cast<unsigned>(perm.gid), static_cast<unsigned>(perm.mode & 0777));
}

} // namespace

bool IsOwnPrivateIpcObject(const ipc_perm &perm, const char *kind, int id)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Mode 0600 & 077 is 0 and passes; 0640 & 077 is 040, so a single group-read bit is enough to
    // refuse.
    if (perm.cuid == uid && perm.uid == uid && perm.cgid == gid && perm.gid == gid && (perm.mode & 077) == 0)
        return true;
    LogRefusal(perm, kind, id);
    return false;
}

bool IsOwnPrivateSemaphoreSet(int id)
{
    semid_ds ds{};
    // On Linux the caller must define the union semctl takes as its fourth argument.
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) == -1)
        return false;
    return IsOwnPrivateIpcObject(ds.sem_perm, "semaphore set", id);
}
