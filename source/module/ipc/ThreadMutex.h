#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Recursive in-process mutex. Unlocks from a thread that does not hold it are
// ignored, so a stray Unlock can never release another thread's lock.
class ThreadMutex {
public:
    ThreadMutex();
    virtual ~ThreadMutex();
    ThreadMutex(const ThreadMutex &) = delete;
    ThreadMutex &operator=(const ThreadMutex &) = delete;

    void Lock();
    // False, without waiting, when another thread holds the mutex.
    bool TryLock();
    void Unlock();

    // True when the calling thread holds the mutex.
    bool IsHeldByCaller() const;

private:
    pthread_mutex_t mutex_;
    // Written only by the holder; read by others only to compare with
    // themselves, hence atomic rather than locked.
    std::atomic<pthread_t> owner_{0};
    uint64_t count_ = 0;
};

class ThreadMutexHolder {
public:
    explicit ThreadMutexHolder(ThreadMutex &mutex) : mutex_(mutex) { mutex_.Lock(); }
    virtual ~ThreadMutexHolder() { mutex_.Unlock(); }
    ThreadMutexHolder(const ThreadMutexHolder &) = delete;
    ThreadMutexHolder &operator=(const ThreadMutexHolder &) = delete;

private:
    ThreadMutex &mutex_;
};
