// The process mutex alone: a lock and unlock pair, and the readiness poll of
// Open on a set that nobody has locked since its creation (its longest wait:
// every one of the poll's pauses).
#include <benchmark/benchmark.h>

#include "ipc/CProcessMutex.h"
#include "ipc/IpcNames.h"

namespace {

void BM_LockUnlock(benchmark::State &state)
{
    CProcessMutex mutex;
    if (mutex.OpenOrCreate(IpcObjectName("_bench_lock")) != kServiceOk) {
        state.SkipWithError("no mutex");
        return;
    }
    for (auto _ : state) {
        mutex.Lock();
        mutex.Unlock();
    }
}
BENCHMARK(BM_LockUnlock)->UseRealTime();

void BM_OpenNeverLockedSet(benchmark::State &state)
{
    const std::string name = IpcObjectName("_bench_fresh");
    CProcessMutex::Remove(name);
    CProcessMutex creator;
    if (creator.Create(name) != kServiceOk) {
        state.SkipWithError("no mutex");
        return;
    }
    for (auto _ : state) {
        CProcessMutex opener;
        opener.Open(name);
    }
    creator.Destroy();
}
BENCHMARK(BM_OpenNeverLockedSet)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
