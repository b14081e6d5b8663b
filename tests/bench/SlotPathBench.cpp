// What every slot-level entry point pays before its own work: finding the
// slot, and taking and releasing it (the slot's machine-wide lock, the token
// transaction, the login timer).
#include <benchmark/benchmark.h>

#include "core/p11/QXCSP11Env.h"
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

void BM_GetSlot(benchmark::State &state)
{
    CSlotManager *slots = Slots();
    for (auto _ : state)
        benchmark::DoNotOptimize(slots->GetSlot(1));
}
BENCHMARK(BM_GetSlot);

void BM_LockUnlockEmptySlot(benchmark::State &state)
{
    CSlot *slot = Slots()->GetSlot(1);
    for (auto _ : state) {
        slot->Lock();
        slot->Unlock();
    }
}
BENCHMARK(BM_LockUnlockEmptySlot);

void BM_GetSlotList(benchmark::State &state)
{
    Slots();
    CK_SLOT_ID ids[16];
    for (auto _ : state) {
        CK_ULONG count = 16;
        C_GetSlotList(CK_FALSE, ids, &count);
    }
}
BENCHMARK(BM_GetSlotList);

} // namespace

BENCHMARK_MAIN();
