#include "ipc/CallDepth.h"

#include "ipc/ThreadMutex.h"

uint64_t CallDepthCounter = 0;

namespace {

// Never destroyed, so a tracer running in another thread during exit still
// finds it.
ThreadMutex &CallDepthMutex()
{
    static ThreadMutex *const mutex = new ThreadMutex();
    return *mutex;
}

} // namespace

int64_t IncrementCallDepth(uint64_t *counter)
{
    ThreadMutexHolder hold(CallDepthMutex());
    return static_cast<int64_t>(++*counter);
}

int64_t DecrementCallDepth(uint64_t *counter)
{
    ThreadMutexHolder hold(CallDepthMutex());
    return static_cast<int64_t>(--*counter);
}
