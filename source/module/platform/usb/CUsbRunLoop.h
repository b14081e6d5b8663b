#pragma once

#include <poll.h>

#include <atomic>
#include <vector>

// An event source of the run loop: says which descriptors it waits on
// before each pass and handles them after.
class IUsbRunLoopSource {
public:
    virtual ~IUsbRunLoopSource() = default;
    // Appends its descriptors; may lower *timeoutMs (-1 means none).
    virtual void Prepare(std::vector<pollfd> *fds, int *timeoutMs) = 0;
    // Called with the descriptors it appended, after poll.
    virtual void Dispatch(const pollfd *fds, size_t count) = 0;
};

// The monitor thread's run loop. Run and the sources belong to one thread;
// Stop may be called from any thread, also before Run, which then returns
// at once.
class CUsbRunLoop {
public:
    CUsbRunLoop();
    virtual ~CUsbRunLoop();
    CUsbRunLoop(const CUsbRunLoop &) = delete;
    CUsbRunLoop &operator=(const CUsbRunLoop &) = delete;

    bool IsValid() const { return wakeFd_ != -1; }

    void AddSource(IUsbRunLoopSource *source);
    void RemoveSource(IUsbRunLoopSource *source);

    void Run();
    // One pass: waits at most timeoutMs (-1: no limit) for an event or a
    // stop. False once stopped.
    bool RunOnce(int timeoutMs);
    void Stop();
    bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }

private:
    int wakeFd_ = -1;
    std::atomic<bool> stopped_{false};
    std::vector<IUsbRunLoopSource *> sources_;
};
