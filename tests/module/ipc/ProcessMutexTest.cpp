/*
 * Exercises a lock kept in semaphore 0 of a System V set, from threads of one process and from
 * separate processes. The tests read that semaphore directly, 0 for free and 1 for held, to check
 * the kernel's state behind the results of Lock, TryLock and Unlock. Such a set outlives the
 * process that made it, so each test takes a name of its own through TestName and destroys the set
 * it used. Where a holder has to die, a helper program takes the lock and prints a line first, so
 * the test competes only once the lock is held.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/time.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/CProcessMutex.h"
#include "ipc/IpcNames.h"
#include "support/IpcModes.h"
#include "support/SpawnedProcess.h"

namespace {

std::string TestName(const char *suffix) { return IpcObjectName(std::string("_test_") + suffix); }

int SemValue(const CProcessMutex &m) { return semctl(static_cast<int>(m.Id()), 0, GETVAL); }

// True once the thread sleeps in the kernel or has ended.
bool ThreadAsleepOrGone(pid_t tid)
{
    // The kernel drops this entry when the thread ends, so a failed read counts as gone.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    // The thread's name stands in parentheses and may itself hold spaces or a ')', so the search
    // starts from the end. In "42 (a) b) S 1" the last ')' is followed by a space and then the
    // state, S, which gives true; R gives false.
    size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'R';
}

// Shared between the test and the thread it cancels. The mutex pointer must be set before the
// thread starts; tid then tells the test that the thread runs, and go holds it back until the
// cancellation is pending.
struct CancelledWaiter {
    CProcessMutex *mutex;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> go{false};
    std::atomic<bool> locked{false};

    static void *Run(void *self)
    {
        auto *w = static_cast<CancelledWaiter *>(self);
        w->tid = gettid();
        while (!w->go)
            sched_yield();  // no cancellation point
        if (w->mutex->Lock() == kServiceOk) {
            // In scope before pthread_testcancel, because a cancellation that Lock did not act on
            // unwinds the thread from there, and the lock must not stay taken.
            ProcessMutexHolder hold(w->mutex);
            w->locked = true;
            pthread_testcancel();
        }
        return nullptr;
    }
};

} // namespace

TEST(CProcessMutex, CreateOpenAndBadNames)
{
    std::string name = TestName("create");
    CProcessMutex first;
    ASSERT_EQ(first.Create(name), kServiceOk);
    EXPECT_EQ(SemValue(first), 0);

    CProcessMutex second;
    EXPECT_EQ(second.Create(name), kServiceExists);
    EXPECT_FALSE(second.IsOpen());
    // A Create refused because the name exists leaves the object closed, so the same object can go
    // on to Open.
    EXPECT_EQ(second.Open(name), kServiceOk);

    CProcessMutex missing;
    EXPECT_EQ(missing.Open(TestName("missing")), kServiceNotFound);
    EXPECT_EQ(missing.Open(""), kServiceBadArgument);
    EXPECT_EQ(missing.Create(""), kServiceBadArgument);
    EXPECT_EQ(CProcessMutex::Remove(""), kServiceBadArgument);
    EXPECT_EQ(missing.Lock(), kServiceNotOpen);
    EXPECT_EQ(missing.Unlock(), kServiceNotOpen);
    // Unlike Lock and Unlock, Destroy on an object that was never opened succeeds, so cleanup
    // needs no check first.
    EXPECT_EQ(missing.Destroy(), kServiceOk);

    EXPECT_EQ(first.Destroy(), kServiceOk);
}

TEST(CProcessMutex, SetIsOwnerOnly)
{
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(TestName("mode")), kServiceOk);
    EXPECT_EQ(SemMode(TestName("mode")), 0600);
    mutex.Destroy();
}

TEST(CProcessMutex, RecursiveLockHoldsUntilLastUnlock)
{
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(TestName("recursive")), kServiceOk);
    EXPECT_EQ(mutex.Lock(), kServiceOk);
    EXPECT_EQ(SemValue(mutex), 1);
    // The thread's second Lock does not touch the semaphore: after two locks and one unlock it
    // still reads 1, and only the second unlock brings it to 0.
    EXPECT_EQ(mutex.Lock(), kServiceOk);
    EXPECT_EQ(mutex.Unlock(), kServiceOk);
    EXPECT_EQ(SemValue(mutex), 1);

    // Another thread's unlock does not release the holder's lock.
    std::thread([&] { EXPECT_EQ(mutex.Unlock(), kServiceOk); }).join();
    EXPECT_EQ(SemValue(mutex), 1);

    EXPECT_EQ(mutex.Unlock(), kServiceOk);
    EXPECT_EQ(SemValue(mutex), 0);
    mutex.Destroy();
}

TEST(CProcessMutex, UnlockOfASetReadAsFreeChangesNothing)
{
    // A set whose value was reset under its holder: the release must not
    // wait for a value that will never come.
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(TestName("reset")), kServiceOk);
    ASSERT_EQ(mutex.Lock(), kServiceOk);
    ASSERT_EQ(semctl(static_cast<int>(mutex.Id()), 0, SETVAL, 0), 0);
    EXPECT_EQ(mutex.Unlock(), kServiceOk);
    EXPECT_EQ(SemValue(mutex), 0);
    // The object must have forgotten its own hold as well, or this Lock would count as a nested
    // one and leave the value at 0.
    EXPECT_EQ(mutex.Lock(), kServiceOk);
    EXPECT_EQ(SemValue(mutex), 1);
    EXPECT_EQ(mutex.Unlock(), kServiceOk);
    mutex.Destroy();
}

TEST(CProcessMutex, SecondThreadWaitsForHolder)
{
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(TestName("threads")), kServiceOk);
    ASSERT_EQ(mutex.Lock(), kServiceOk);
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        EXPECT_EQ(mutex.Lock(), kServiceOk);
        acquired = true;
        mutex.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    mutex.Unlock();
    other.join();
    EXPECT_TRUE(acquired);
    mutex.Destroy();
}

// The module's threads are cancelled as a last resort when they do not stop.
// One cancelled while it waits behind another thread of its process must not
// leave its place in the line for ever.
TEST(CProcessMutex, CancelledWaiterDoesNotStallTheOthers)
{
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(TestName("cancel")), kServiceOk);
    ASSERT_EQ(mutex.Lock(), kServiceOk);
    CancelledWaiter waiter;
    waiter.mutex = &mutex;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &CancelledWaiter::Run, &waiter), 0);
    while (waiter.tid == 0)
        sched_yield();
    // Pending from before its Lock, so it acts at the first cancellation
    // point the waiter meets.
    ASSERT_EQ(pthread_cancel(thread), 0);
    waiter.go = true;
    // Unlocking before the waiter sleeps could hand it a free lock at once, and the wait behind
    // another thread would go untested.
    while (!ThreadAsleepOrGone(waiter.tid))
        sched_yield();
    EXPECT_EQ(mutex.Unlock(), kServiceOk);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);

    // TryLock in a fresh thread turns a place left in the line into a failed check, where Lock
    // would hang the test.
    std::thread([&] {
        ASSERT_EQ(mutex.TryLock(), kServiceOk);
        EXPECT_EQ(SemValue(mutex), 1);
        EXPECT_EQ(mutex.Unlock(), kServiceOk);
    }).join();
    EXPECT_EQ(SemValue(mutex), 0);
    mutex.Destroy();
}

TEST(CProcessMutex, KilledHolderReleasesTheMutex)
{
    std::string name = TestName("killed");
    SpawnedProcess holder;
    ASSERT_TRUE(holder.Start({VARNEX_TEST_BINARY_DIR "/tests/support/process_mutex_holder", name}));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line, std::chrono::seconds(10)));
    ASSERT_EQ(line, "locked");

    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(name), kServiceOk);
    EXPECT_EQ(mutex.TryLock(), kServiceSystemError);  // held elsewhere

    holder.Kill();
    // SIGKILL gives the holder no chance to unlock. Waiting for its end, reported as 128 + 9 =
    // 137, comes before the Lock that must then succeed.
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    EXPECT_EQ(mutex.Lock(), kServiceOk);
    EXPECT_EQ(mutex.Unlock(), kServiceOk);
    mutex.Destroy();
}

TEST(CProcessMutex, DestroyedSetIsGoneForOthers)
{
    std::string name = TestName("destroy");
    CProcessMutex owner, other;
    ASSERT_EQ(owner.Create(name), kServiceOk);
    ASSERT_EQ(other.Open(name), kServiceOk);
    ASSERT_EQ(owner.Destroy(), kServiceOk);
    // The set is removed even though another object still has it open; that object's Lock then
    // fails and does not wait.
    EXPECT_EQ(other.Lock(), kServiceSystemError);
    CProcessMutex late;
    EXPECT_EQ(late.Open(name), kServiceNotFound);
}

// A wait goes on through the signals an application takes meanwhile.
TEST(CProcessMutex, SignalsDuringAWaitDoNotFailIt)
{
    std::string name = TestName("signals");
    SpawnedProcess holder;
    ASSERT_TRUE(holder.Start({VARNEX_TEST_BINARY_DIR "/tests/support/process_mutex_holder", name}));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line, std::chrono::seconds(10)));

    struct sigaction action {};
    action.sa_handler = [](int) {};
    // Linux does not restart semaphore waits after a handler even with SA_RESTART, so the wait has
    // to be resumed by the code that called it.
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    // First signal after 20 ms, then one every 20 ms: about ten during the 200 ms the holder is
    // left alive.
    itimerval every20ms{{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(name), kServiceOk);
    std::thread release([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the signals go to the waiter
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder.Kill();
    });
    EXPECT_EQ(mutex.Lock(), kServiceOk);
    release.join();
    // A zero interval disarms the timer, so no more alarms reach the tests that follow.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    mutex.Unlock();
    mutex.Destroy();
}
