#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "ipc/ServiceResult.h"

// Named cross-process mutex on a System V semaphore set of one semaphore
// (0 free, 1 held). Every change carries SEM_UNDO, so a process that dies
// while holding it releases it. Recursive per object and thread.
class CProcessMutex {
public:
    CProcessMutex() = default;
    virtual ~CProcessMutex();
    CProcessMutex(const CProcessMutex &) = delete;
    CProcessMutex &operator=(const CProcessMutex &) = delete;

    uint32_t Create(std::string_view name);
    // Open, Remove and SysVSemOpen touch an existing set only when it is this
    // user's own and private (IpcOwnership.h); any other gives 5 (or -1).
    uint32_t Open(std::string_view name);
    uint32_t Lock();
    uint32_t TryLock();
    uint32_t Unlock();
    uint32_t Detach();
    uint32_t Destroy();
    static uint32_t Remove(std::string_view name);

    bool IsOpen() const { return id_ != -1; }
    bool IsHeldByCaller() const { return HeldByCaller(); }
    // False once the set this object opened has been removed from the
    // system (by another process's Destroy).
    bool StillExists() const;
    int64_t Id() const { return id_; }
    bool WasCreated() const { return created_; }

    // Open, and when the set does not exist yet, create it. A Create that
    // loses the race to another process opens the winner's set.
    uint32_t OpenOrCreate(std::string_view name);

private:
    uint32_t Acquire(bool wait);
    // Hands the turn of this process's threads to the next in line.
    void EndTurn();
    bool HeldByCaller() const;

    // Opened by one thread while others may already ask for the lock.
    std::atomic<int64_t> id_{-1};
    std::atomic<pthread_t> owner_{0};
    // Handed from holder to holder through the semaphore, which the
    // compiler and race detectors cannot see: atomic, though never contended.
    std::atomic<uint64_t> count_{0};
    bool created_ = false;
    // Threads of this process take turns in the order they asked (a ticket
    // each) before they wait on the set; turnLock_ also tells race
    // detectors what the semaphore orders.
    std::mutex turnLock_;
    std::condition_variable turnChanged_;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
};

// Releases a CProcessMutex that the caller has already locked.
class ProcessMutexHolder {
public:
    explicit ProcessMutexHolder(CProcessMutex *mutex) : mutex_(mutex) {}
    virtual ~ProcessMutexHolder()
    {
        if (mutex_)
            mutex_->Unlock();
    }
    ProcessMutexHolder(const ProcessMutexHolder &) = delete;
    ProcessMutexHolder &operator=(const ProcessMutexHolder &) = delete;

private:
    CProcessMutex *mutex_;
};

// Plain counting semaphores on set ids (value starts at 0).
int SysVSemCreate(std::string_view name);
int SysVSemOpen(std::string_view name);
uint32_t SysVSemRemove(int id);
uint32_t SysVSemClose(int id);
uint32_t SysVSemPost(int id);
uint32_t SysVSemWait(int id);
uint32_t SysVSemWaitAll(const int *ids, int count);

// Adjust a counter under a named process mutex.
bool ProcessLockedIncrement(std::string_view name, uint64_t *counter);
bool ProcessLockedDecrement(std::string_view name, uint64_t *counter);
