#include "ipc/Thread.h"

#include <chrono>
#include <cstring>

#include "ipc/ServiceResult.h"

namespace {

constexpr uint32_t kDestructorStopMs = 100000;
// After a last-resort cancel, how long to wait for the thread to unwind.
constexpr uint32_t kCancelReapMs = 5000;
// How long Start waits for an ended routine's thread to finish.
constexpr uint32_t kRestartReapMs = 1000;

// Deadline for a wait of timeoutMs; the steady clock keeps it normalised and
// immune to wall-clock changes.
std::chrono::steady_clock::time_point DeadlineAfter(uint32_t timeoutMs)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

Thread::~Thread()
{
    Stop(kDestructorStopMs);
    if (!WaitForEnd(kDestructorStopMs)) {
        ForceCancel();
        if (!WaitForEnd(kCancelReapMs)) {
            // The routine ignores both its stop and cancellation; nothing
            // safe is left but to let it go.
            std::lock_guard<std::mutex> hold(lock_);
            if (joinable_)
                pthread_detach(handle_);
            joinable_ = false;
        }
    }
}

uint32_t Thread::Start(ThreadRoutine routine, ThreadCancelCallback cancel, void *user)
{
    std::unique_lock<std::mutex> lock(lock_);
    // A routine that has reported its end is only finishing its last steps;
    // one that still runs keeps the object.
    if (joinable_ && (!IdleLocked() || !ReapLocked(lock, kRestartReapMs)))
        return 1;
    routine_ = routine;
    cancel_ = cancel;
    args_ = ThreadArgs{this, user};
    running_.store(false);
    stopRequested_.store(false);
    pendingStart_ = true;
    ended_ = false;
    if (routine == nullptr || pthread_create(&handle_, nullptr, &Thread::Trampoline, this) != 0) {
        pendingStart_ = false;
        ended_ = true;
        return 1;
    }
    joinable_ = true;
    uint64_t raw = 0;
    std::memcpy(&raw, &handle_, sizeof raw < sizeof handle_ ? sizeof raw : sizeof handle_);
    number_.store(static_cast<uint32_t>(raw));
    return kServiceOk;
}

void *Thread::Trampoline(void *self)
{
    auto *thread = static_cast<Thread *>(self);
    // Runs on a normal return and while a cancellation unwinds the stack.
    struct EndMark {
        Thread *thread;
        ~EndMark() { thread->MarkEnded(); }
    } mark{thread};
    thread->routine_(&thread->args_);
    return nullptr;
}

void Thread::MarkEnded()
{
    std::lock_guard<std::mutex> hold(lock_);
    running_.store(false);
    pendingStart_ = false;
    ended_ = true;
    changed_.notify_all();
}

void Thread::OnStarted()
{
    std::lock_guard<std::mutex> hold(lock_);
    exitCode_.store(0);
    running_.store(true);
    pendingStart_ = false;
    changed_.notify_all();
}

void Thread::OnExited(uint64_t code)
{
    std::lock_guard<std::mutex> hold(lock_);
    exitCode_.store(code);
    running_.store(false);
    number_.store(0);
    changed_.notify_all();
}

void Thread::Stop(uint32_t timeoutMs)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (IdleLocked())
            return;
    }
    stopRequested_.store(true);
    if (cancel_) {
        if (!cancel_(args_.user))
            ForceCancel();
        std::lock_guard<std::mutex> hold(lock_);
        running_.store(false);
        changed_.notify_all();
        return;
    }
    if (!WaitForExit(timeoutMs))
        ForceCancel();
}

bool Thread::WaitForExit(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(lock_);
    auto idle = [this] { return IdleLocked(); };
    if (timeoutMs == kNoTimeLimit) {
        changed_.wait(lock, idle);
        return true;
    }
    return changed_.wait_until(lock, DeadlineAfter(timeoutMs), idle);
}

bool Thread::ReapLocked(std::unique_lock<std::mutex> &lock, uint32_t timeoutMs)
{
    if (!joinable_)
        return true;
    auto ended = [this] { return ended_; };
    if (timeoutMs == kNoTimeLimit)
        changed_.wait(lock, ended);
    else if (!changed_.wait_until(lock, DeadlineAfter(timeoutMs), ended))
        return false;
    // The routine has returned; the join only waits for the last steps of
    // the thread's own exit.
    pthread_t handle = handle_;
    joinable_ = false;
    lock.unlock();
    pthread_join(handle, nullptr);
    lock.lock();
    number_.store(0);
    return true;
}

bool Thread::WaitForEnd(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(lock_);
    return ReapLocked(lock, timeoutMs);
}

void Thread::ForceCancel()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (joinable_ && !ended_)
        pthread_cancel(handle_);
}

bool Thread::IsCurrent() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return joinable_ && pthread_equal(handle_, pthread_self()) != 0;
}

uint32_t Thread::GetThreadNumber(uint32_t *out) const
{
    if (out == nullptr)
        return kServiceNotFound;
    *out = number_.load();
    return kServiceOk;
}
