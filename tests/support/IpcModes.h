#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdint>
#include <string>

#include "ipc/IpcNames.h"

// Permission bits of the machine-wide objects behind a name, as the kernel
// reports them; -1 when there is no such object.

inline int ShmMode(const std::string &name, uint64_t *size = nullptr)
{
    int id = shmget(MakeIpcKey(name), 0, 0);
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
        return -1;
    if (size)
        *size = ds.shm_segsz;
    return ds.shm_perm.mode & 0777;
}

inline int SemMode(const std::string &name)
{
    int id = semget(MakeIpcKey(name), 0, 0);
    semid_ds ds{};
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &ds;
    if (id < 0 || semctl(id, 0, IPC_STAT, arg) != 0)
        return -1;
    return ds.sem_perm.mode & 0777;
}

// Removes the segment and the semaphore set behind a name, whoever made them
// (where this process could plant them, it can remove them), so that the
// next test of the process finds the name free.
inline void RemoveIpcObjects(const std::string &name)
{
    const key_t key = MakeIpcKey(name);
    if (key == -1)
        return;
    if (const int id = shmget(key, 0, 0); id != -1)
        shmctl(id, IPC_RMID, nullptr);
    if (const int id = semget(key, 0, 0); id != -1)
        semctl(id, 0, IPC_RMID);
}
