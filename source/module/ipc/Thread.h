#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Thread;

// What a thread routine receives: its Thread and the user argument.
struct ThreadArgs {
    Thread *thread;
    void *user;
};

// A routine calls Thread::OnStarted first and Thread::OnExited last, and
// watches Thread::StopRequested to end on its own.
using ThreadRoutine = void (*)(ThreadArgs *args);
// Asked by Stop to make the routine end; false means it could not, and the
// thread is then cancelled.
using ThreadCancelCallback = bool (*)(void *user);

// The module's thread object. Threads are always joined: Stop asks the
// routine to end (cancelling it only as a last resort), WaitForEnd reaps it,
// and the destructor does both before the object goes away.
class Thread {
public:
    static constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

    Thread() = default;
    virtual ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // 0 started; 1 the system refused the thread, or the previous routine
    // of this object has not ended yet.
    uint32_t Start(ThreadRoutine routine, ThreadCancelCallback cancel, void *user);

    void OnStarted();
    void OnExited(uint64_t code);

    // Asks the routine to end. With a cancel callback it returns without
    // waiting (use WaitForEnd before releasing what the routine uses);
    // without one it waits up to timeoutMs and then cancels the thread.
    void Stop(uint32_t timeoutMs);

    // True when the routine is not running (it has called OnExited, or Stop
    // marked it idle) by the end of the wait.
    bool WaitForExit(uint32_t timeoutMs);

    // True when the routine has returned and the system thread is reaped
    // (also when no thread was ever started).
    bool WaitForEnd(uint32_t timeoutMs);

    void ForceCancel();

    // True when called from this object's own thread.
    bool IsCurrent() const;

    bool StopRequested() const { return stopRequested_.load(); }
    bool IsRunning() const { return running_.load(); }
    uint64_t GetExitCode() const { return exitCode_.load(); }
    uint32_t GetThreadNumber(uint32_t *out) const;
    static bool SameThread(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }

private:
    static void *Trampoline(void *self);
    void MarkEnded();
    // Both with lock_ held.
    bool IdleLocked() const { return !running_.load() && !pendingStart_; }
    bool ReapLocked(std::unique_lock<std::mutex> &lock, uint32_t timeoutMs);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    pthread_t handle_{};
    bool joinable_ = false;     // a system thread exists that was not joined
    bool ended_ = true;         // the routine of that thread has returned
    bool pendingStart_ = false; // started, OnStarted not called yet

    ThreadRoutine routine_ = nullptr;
    ThreadCancelCallback cancel_ = nullptr;
    ThreadArgs args_{this, nullptr};
    std::atomic<uint32_t> number_{0};
    std::atomic<uint64_t> exitCode_{0xFFFFFFFF};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
};
