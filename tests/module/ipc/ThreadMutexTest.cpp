/*
 * Checks that a ThreadMutex can be locked repeatedly by its holder, that an Unlock from any other
 * thread changes nothing, and that it still passes to a waiting thread afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ipc/ThreadMutex.h"

TEST(ThreadMutex, RecursiveForHolderAndIgnoresOtherThreadsUnlock)
{
    ThreadMutex mutex;
    mutex.Lock();
    mutex.Lock();
    std::thread([&] { mutex.Unlock(); }).join();  // not the holder: no effect
    // One of the two Locks is still open after this, so the caller stays the holder.
    mutex.Unlock();
    EXPECT_TRUE(mutex.IsHeldByCaller());

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        ThreadMutexHolder hold(mutex);
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    mutex.Unlock();
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(mutex.IsHeldByCaller());
}

TEST(ThreadMutex, UnlockWithoutLockChangesNothing)
{
    ThreadMutex mutex;
    mutex.Unlock();
    std::atomic<bool> acquired{false};
    std::thread([&] {
        ThreadMutexHolder hold(mutex);
        acquired = true;
    }).join();
    EXPECT_TRUE(acquired);
}
