/*
 * Makes, maps and removes one segment through the System V calls. Create and Open turn the name
 * into a key and both finish in Attach, which sets id, address and size together. Detach clears
 * the address and size but keeps the id, which Destroy needs to remove the segment afterwards.
 */
#include "ipc/CShareMem.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "ipc/IpcNames.h"
#include "ipc/IpcOwnership.h"

CShareMem &CShareMem::Instance()
{
    static CShareMem *const instance = new CShareMem();
    return *instance;
}

CShareMem::~CShareMem() { Detach(); }

uint32_t CShareMem::Attach(int id)
{
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return kServiceSystemError;
    // Checked before shmat, so a segment that fails the ownership test is never mapped.
    if (!IsOwnPrivateIpcObject(ds.shm_perm, "shared segment", id))
        return kServiceSystemError;
    void *address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1))
        return kServiceSystemError;
    id_ = id;
    address_ = static_cast<uint8_t *>(address);
    size_ = ds.shm_segsz;
    return kServiceOk;
}

uint32_t CShareMem::Create(std::string_view name, uint64_t size)
{
    if (address_)
        return kServiceExists;
    if (name.empty() || size == 0)
        return kServiceBadArgument;
    key_t key = MakeIpcKey(name);
    if (key == -1)
        return kServiceBadArgument;
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kIpcPermissions);
    if (id == -1)
        return errno == EEXIST ? kServiceExists : kServiceSystemError;
    if (Attach(id) != kServiceOk) {
        // This call made the segment, so it also removes it; left behind, it would make the next
        // Create fail with EEXIST.
        shmctl(id, IPC_RMID, nullptr);
        id_ = -1;
        return kServiceSystemError;
    }
    return kServiceOk;
}

uint32_t CShareMem::Open(std::string_view name)
{
    if (address_)
        return kServiceExists;
    if (name.empty())
        return kServiceBadArgument;
    key_t key = MakeIpcKey(name);
    if (key == -1)
        return kServiceBadArgument;
    // Size 0 without IPC_CREAT accepts an existing segment of whatever size and never makes one.
    int id = shmget(key, 0, 0);
    if (id == -1)
        return kServiceSystemError;
    if (Attach(id) != kServiceOk) {
        id_ = -1;
        return kServiceSystemError;
    }
    return kServiceOk;
}

uint32_t CShareMem::Detach()
{
    if (!address_)
        return kServiceOk;
    if (shmdt(address_) != 0)
        return kServiceSystemError;
    address_ = nullptr;
    size_ = 0;
    return kServiceOk;
}

uint32_t CShareMem::Destroy()
{
    if (Detach() != kServiceOk)
        return kServiceSystemError;
    if (id_ != -1) {
        if (shmctl(static_cast<int>(id_), IPC_RMID, nullptr) != 0)
            return kServiceSystemError;
        id_ = -1;
    }
    return kServiceOk;
}
