// What every slot-level entry point pays before its own work: finding the
// slot, and taking and releasing it (the slot's machine-wide lock, the token
// transaction, the login timer), alone and with another process contending.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "BenchSupport.h"
#include "ipc/CProcessMutex.h"
#include "p11/QXCSP11Env.h"
#include "slots/CSlot.h"

extern "C" CK_RV C_Initialize(CK_VOID_PTR);
extern "C" CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR);

namespace {

CSlotManager *Slots()
{
    static CSlotManager *slots = [] {
        C_Initialize(nullptr);
        return QXCSP11Env::Instance()->GetSlotManager();
    }();
    return slots;
}

// Slot 1 with a token in it; the empty-slot benchmarks run before the first
// call plugs one.
CSlot *TokenSlot()
{
    CSlot *slot = Slots()->GetSlot(1);
    if (!slot || !bench::PlugTokens(1) || !bench::WaitFor([&] { return slot->IsTokenPresent(); }))
        return nullptr;
    return slot;
}

void BM_GetSlot(benchmark::State &state)
{
    CSlotManager *slots = Slots();
    for (auto _ : state)
        benchmark::DoNotOptimize(slots->GetSlot(1));
}
BENCHMARK(BM_GetSlot)->UseRealTime();

void BM_LockUnlockEmptySlot(benchmark::State &state)
{
    CSlot *slot = Slots()->GetSlot(1);
    for (auto _ : state) {
        slot->Lock();
        slot->Unlock();
    }
}
BENCHMARK(BM_LockUnlockEmptySlot)->UseRealTime();

void BM_GetSlotList(benchmark::State &state)
{
    Slots();
    CK_SLOT_ID ids[16];
    for (auto _ : state) {
        CK_ULONG count = 16;
        C_GetSlotList(CK_FALSE, ids, &count);
    }
}
BENCHMARK(BM_GetSlotList)->UseRealTime();

void BM_LockUnlockSlotWithToken(benchmark::State &state)
{
    CSlot *slot = TokenSlot();
    if (!slot) {
        state.SkipWithError("no token in slot 1");
        return;
    }
    for (auto _ : state) {
        slot->Lock();
        slot->Unlock();
    }
}
BENCHMARK(BM_LockUnlockSlotWithToken)->UseRealTime();

// Another process takes and releases the same slot lock in a tight loop.
void BM_LockUnlockSlotContended(benchmark::State &state)
{
    CSlot *slot = TokenSlot();
    SpawnedProcess contender;
    std::string line;
    if (!slot || !contender.Start({"/proc/self/exe", "--contend", CSlot::LockName(1)}) ||
        !contender.ReadLine(&line, std::chrono::seconds(10)) || line != "ready") {
        state.SkipWithError("no contender");
        return;
    }
    for (auto _ : state) {
        slot->Lock();
        slot->Unlock();
    }
    contender.Kill();
    contender.Wait();
}
BENCHMARK(BM_LockUnlockSlotContended)->UseRealTime();

// The contending process: locks and unlocks the named mutex until it is
// killed.
int Contend(const char *name)
{
    CProcessMutex mutex;
    if (mutex.OpenOrCreate(name) != kServiceOk)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        if (mutex.Lock() != kServiceOk)
            return 1;
        mutex.Unlock();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--contend") == 0)
        return Contend(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
