/*
 * Runs the Thread, Semaphore and wall-clock wrappers against real threads, signals and the system
 * clock. The thread tests share a Work object with LoopingRoutine: the test sets how the routine
 * and the cancel callback behave, and reads back whether the routine reached its own end. They
 * wait until the thread runs before they stop it, so that Stop meets a live routine. Timing checks
 * use wide bounds that tell a prompt return from a full timeout.
 */
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/Semaphore.h"
#include "ipc/Thread.h"
#include "ipc/WallClock.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Shared by the test and the routine, hence the atomics. Tests declare it before the Thread, so
// the Thread's destructor ends the routine while this object still exists.
struct Work {
    std::atomic<bool> finished{false};
    std::atomic<bool> ignoreStop{false};
    std::atomic<bool> cancelAnswer{true};
    std::atomic<int> cancelCalls{0};
};

// Loops in short sleeps until asked to stop (unless told to ignore it).
void LoopingRoutine(ThreadArgs *args)
{
    auto *work = static_cast<Work *>(args->user);
    args->thread->OnStarted();
    while (work->ignoreStop || !args->thread->StopRequested())
        usleep(5000);
    // Reached only when the loop ends by itself, so finished tells a cooperative end from a
    // cancel.
    work->finished = true;
    args->thread->OnExited(7);
}

// A true answer leaves the routine to end by itself; false makes Stop cancel it without waiting
// out the timeout.
bool CancelAnswer(void *user)
{
    auto *work = static_cast<Work *>(user);
    ++work->cancelCalls;
    return work->cancelAnswer;
}

// Polls up to 400 times at 5 ms, so it gives up after about two seconds.
bool WaitUntilRunning(Thread &thread)
{
    for (int i = 0; i < 400 && !thread.IsRunning(); ++i)
        usleep(5000);
    return thread.IsRunning();
}

TEST(ThreadTest, StopOnAThreadThatNeverRanOrHasEndedDoesNothing)
{
    // Bounds here only tell a return from a wait of the whole timeout, so
    // they hold on a loaded machine.
    Thread idle;
    auto start = Clock::now();
    idle.Stop(60000);
    EXPECT_LT(MsSince(start), 30000) << "Stop waited its timeout";
    EXPECT_TRUE(idle.WaitForExit(0));
    EXPECT_TRUE(idle.WaitForEnd(0));

    Work work;
    Thread thread;
    ASSERT_EQ(thread.Start(&LoopingRoutine, nullptr, &work), 0u);
    ASSERT_TRUE(WaitUntilRunning(thread));
    thread.Stop(1000);
    ASSERT_TRUE(thread.WaitForEnd(2000));
    EXPECT_TRUE(work.finished);
    EXPECT_EQ(thread.GetExitCode(), 7u);
    start = Clock::now();
    thread.Stop(60000);
    EXPECT_LT(MsSince(start), 30000) << "Stop waited its timeout";
}

TEST(ThreadTest, StopWithoutCallbackWaitsForACooperatingRoutine)
{
    Work work;
    Thread thread;
    ASSERT_EQ(thread.Start(&LoopingRoutine, nullptr, &work), 0u);
    ASSERT_TRUE(WaitUntilRunning(thread));
    auto start = Clock::now();
    thread.Stop(60000);
    EXPECT_LT(MsSince(start), 30000) << "Stop waited its timeout";
    EXPECT_TRUE(work.finished);
    EXPECT_FALSE(thread.IsRunning());
    // The object can run its routine again.
    work.finished = false;
    // A stop request left over from the first run would end this one at once.
    ASSERT_EQ(thread.Start(&LoopingRoutine, nullptr, &work), 0u);
    ASSERT_TRUE(WaitUntilRunning(thread));
}

TEST(ThreadTest, StopCancelsARoutineThatIgnoresItAfterTheTimeout)
{
    Work work;
    work.ignoreStop = true;
    Thread thread;
    ASSERT_EQ(thread.Start(&LoopingRoutine, nullptr, &work), 0u);
    ASSERT_TRUE(WaitUntilRunning(thread));
    auto start = Clock::now();
    thread.Stop(200);
    long long elapsed = MsSince(start);
    // MsSince cuts to whole milliseconds, so the bound sits a little below the 200 ms timeout.
    EXPECT_GE(elapsed, 195);
    EXPECT_LT(elapsed, 30000) << "the cancel after the timeout never came";
    EXPECT_TRUE(thread.WaitForEnd(2000));
    EXPECT_FALSE(work.finished);
}

TEST(ThreadTest, CancelCallbackDecidesBetweenCooperativeEndAndCancel)
{
    {
        Work work;
        Thread thread;
        ASSERT_EQ(thread.Start(&LoopingRoutine, &CancelAnswer, &work), 0u);
        ASSERT_TRUE(WaitUntilRunning(thread));
        thread.Stop(100000);
        EXPECT_EQ(work.cancelCalls, 1);
        EXPECT_FALSE(thread.IsRunning());
        ASSERT_TRUE(thread.WaitForEnd(2000));
        EXPECT_TRUE(work.finished);
    }
    {
        Work work;
        work.ignoreStop = true;
        work.cancelAnswer = false;
        Thread thread;
        ASSERT_EQ(thread.Start(&LoopingRoutine, &CancelAnswer, &work), 0u);
        ASSERT_TRUE(WaitUntilRunning(thread));
        auto start = Clock::now();
        thread.Stop(100000);
        EXPECT_LT(MsSince(start), 50000) << "Stop waited its timeout";
        EXPECT_FALSE(thread.IsRunning());
        ASSERT_TRUE(thread.WaitForEnd(2000));
        EXPECT_FALSE(work.finished);
    }
}

TEST(ThreadTest, WaitForExitWithoutLimitWaitsForTheRoutine)
{
    Work work;
    Thread thread;
    ASSERT_EQ(thread.Start(&LoopingRoutine, nullptr, &work), 0u);
    ASSERT_TRUE(WaitUntilRunning(thread));
    // No stop has been asked for yet, so this wait has to run out.
    EXPECT_FALSE(thread.WaitForExit(100));
    std::thread stopper([&] {
        usleep(200000);
        work.ignoreStop = false;
        thread.Stop(1000);
    });
    auto start = Clock::now();
    EXPECT_TRUE(thread.WaitForExit(Thread::kNoTimeLimit));
    // The stopper may begin its 200 ms sleep before start is read; 150 leaves room for that.
    EXPECT_GE(MsSince(start), 150);
    stopper.join();
}

TEST(ThreadTest, DestructorEndsARunningThread)
{
    Work work;
    {
        Thread thread;
        ASSERT_EQ(thread.Start(&LoopingRoutine, &CancelAnswer, &work), 0u);
        ASSERT_TRUE(WaitUntilRunning(thread));
    }
    // Read only after the destructor returned, so the destructor must have waited for the routine.
    EXPECT_TRUE(work.finished);
}

// glibc keeps a named semaphore as a "sem." entry in /dev/shm, so an unchanged count shows that
// Create left no name with this prefix.
int CountSemaphoreNames()
{
    int count = 0;
    if (DIR *dir = opendir("/dev/shm")) {
        while (dirent *entry = readdir(dir))
            count += strncmp(entry->d_name, "sem.ng_", 7) == 0;
        closedir(dir);
    }
    return count;
}

TEST(SemaphoreTest, CreatesDistinctUnnamedSemaphores)
{
    int before = CountSemaphoreNames();
    Semaphore a, b;
    ASSERT_EQ(a.Create(), 0u);
    ASSERT_EQ(b.Create(), 0u);
    EXPECT_EQ(CountSemaphoreNames(), before);
    // A post of one never wakes the other.
    ASSERT_EQ(a.Post(), 0u);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        b.Wait();
        woke = true;
    });
    usleep(100000);
    EXPECT_FALSE(woke);
    EXPECT_EQ(b.Post(), 0u);
    waiter.join();
    EXPECT_TRUE(woke);
    // The count from a's earlier Post is still there, so this returns at once.
    EXPECT_EQ(a.Wait(), 0u);
    EXPECT_EQ(a.Close(), 0u);
    EXPECT_EQ(a.Post(), 4u);
}

// A handler is needed although it does nothing: the default action of SIGUSR1 ends the process,
// and an ignored signal would not interrupt the wait.
void IgnoreSignal(int) {}

TEST(SemaphoreTest, WaitKeepsWaitingThroughSignals)
{
    struct sigaction action {};
    action.sa_handler = &IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: sem_wait returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    Semaphore sem;
    ASSERT_EQ(sem.Create(), 0u);
    std::atomic<bool> woke{false};
    // Starts at a value other than 0, so the final 0 must come from Wait.
    std::atomic<uint32_t> result{99};
    std::thread waiter([&] {
        result = sem.Wait();
        woke = true;
    });
    usleep(50000);
    pthread_kill(waiter.native_handle(), SIGUSR1);
    usleep(100000);
    EXPECT_FALSE(woke);
    sem.Post();
    waiter.join();
    EXPECT_EQ(result, 0u);
}

TEST(WallClockTest, OnlyKindOneReadsTheClock)
{
    WallTime untouched{12345, 678};
    EXPECT_EQ(GetTimeOfDayNs(&untouched, 2), 0);
    EXPECT_EQ(untouched.Seconds, 12345u);
    EXPECT_EQ(untouched.Nanoseconds, 678);
    WallTime now{};
    ASSERT_EQ(GetTimeOfDayNs(&now, 1), 1);
    EXPECT_LE(std::llabs(static_cast<long long>(now.Seconds) - static_cast<long long>(time(nullptr))), 2);
    // A multiple of 1000 means that the time has microsecond resolution.
    EXPECT_EQ(now.Nanoseconds % 1000, 0);
    EXPECT_LT(now.Nanoseconds, 1000000000);
}

} // namespace
