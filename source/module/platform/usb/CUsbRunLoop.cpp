/*
 * Runs a poll loop over one wake descriptor and the descriptors its sources supply. Each pass asks
 * the sources to prepare, waits, then gives each source its own slice of the results. Stop sets a
 * flag and signals the wake descriptor, which ends a wait in progress.
 */
#include "platform/usb/CUsbRunLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdint>

CUsbRunLoop::CUsbRunLoop() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CUsbRunLoop::~CUsbRunLoop()
{
    if (wakeFd_ != -1)
        close(wakeFd_);
}

void CUsbRunLoop::AddSource(IUsbRunLoopSource *source)
{
    if (source && std::find(sources_.begin(), sources_.end(), source) == sources_.end())
        sources_.push_back(source);
}

void CUsbRunLoop::RemoveSource(IUsbRunLoopSource *source)
{
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void CUsbRunLoop::Run()
{
    while (RunOnce(-1)) {
    }
}

bool CUsbRunLoop::RunOnce(int timeoutMs)
{
    if (IsStopped() || wakeFd_ == -1)
        return false;
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    std::vector<size_t> starts;
    int timeout = timeoutMs;
    // A copy: a source may remove itself while it dispatches.
    std::vector<IUsbRunLoopSource *> sources = sources_;
    for (IUsbRunLoopSource *source : sources) {
        // Marks where each source's slice begins. With the wake descriptor at 0, a source adding
        // two and another adding one, starts is {1, 3} and the slices are 1-2 and 3.
        starts.push_back(fds.size());
        source->Prepare(&fds, &timeout);
    }
    int rc = poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
        // Not a spin: a failing poll waits a little before the next pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !IsStopped();
    }
    if (IsStopped())
        return false;
    for (size_t i = 0; i < sources.size(); ++i) {
        // An earlier Dispatch in this pass may have removed this source, and it may no longer
        // exist.
        if (std::find(sources_.begin(), sources_.end(), sources[i]) == sources_.end())
            continue;
        size_t end = i + 1 < sources.size() ? starts[i + 1] : fds.size();
        sources[i]->Dispatch(fds.data() + starts[i], end - starts[i]);
        if (IsStopped())
            return false;
    }
    return !IsStopped();
}

void CUsbRunLoop::Stop()
{
    // The flag is set before the write, so the woken loop sees it. The counter is never read back,
    // so the descriptor stays readable and later polls cannot block.
    stopped_.store(true, std::memory_order_release);
    if (wakeFd_ != -1) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}
