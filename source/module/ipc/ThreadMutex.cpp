/*
 * Builds recursion on a plain pthread mutex by remembering the owner and a depth. Locking and
 * unlocking first ask IsHeldByCaller, so a nested Lock only raises count_, and the pthread mutex
 * is released when the outermost Unlock brings it to zero.
 */
#include "ipc/ThreadMutex.h"

ThreadMutex::ThreadMutex() { pthread_mutex_init(&mutex_, nullptr); }

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&mutex_); }

bool ThreadMutex::IsHeldByCaller() const
{
    return pthread_equal(owner_.load(std::memory_order_acquire), pthread_self()) != 0;
}

void ThreadMutex::Lock()
{
    if (IsHeldByCaller()) {
        ++count_;
        return;
    }
    pthread_mutex_lock(&mutex_);
    owner_.store(pthread_self(), std::memory_order_release);
    count_ = 1;
}

bool ThreadMutex::TryLock()
{
    if (IsHeldByCaller()) {
        ++count_;
        return true;
    }
    if (pthread_mutex_trylock(&mutex_) != 0)
        return false;
    owner_.store(pthread_self(), std::memory_order_release);
    count_ = 1;
    return true;
}

void ThreadMutex::Unlock()
{
    if (!IsHeldByCaller() || count_ == 0)
        return;
    if (--count_ > 0)
        return;
    // The owner is cleared before the release; afterwards the store could wipe out the next
    // holder's mark.
    owner_.store(0, std::memory_order_release);
    pthread_mutex_unlock(&mutex_);
}
