// The slot entry points as an application that polls its slots calls them:
// the module loaded with dlopen, one emulated first-model token in slot 1.
// The blank card holds no object store, so C_GetTokenInfo and
// C_GetMechanismList answer with the codes in their labels after the full
// slot path (lock, token transaction, release).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "BenchSupport.h"
#include "support/ModuleLoader.h"

namespace {

CK_FUNCTION_LIST *Module()
{
    static ModuleLoader loader;
    static CK_FUNCTION_LIST *module = [] {
        if (!loader.Loaded() || !bench::PlugTokens(1) || loader->C_Initialize(nullptr) != CKR_OK)
            return static_cast<CK_FUNCTION_LIST *>(nullptr);
        return loader.Functions();
    }();
    return module;
}

// Runs one call per iteration and labels the figure with what it answered.
template <typename Call> void Measure(benchmark::State &state, Call call)
{
    if (!Module()) {
        state.SkipWithError("module not loaded or not initialised");
        return;
    }
    CK_RV rv = CKR_OK;
    for (auto _ : state)
        rv = call(Module());
    char label[32];
    std::snprintf(label, sizeof label, "rv 0x%lx", static_cast<unsigned long>(rv));
    state.SetLabel(label);
}

void BM_C_GetSlotList(benchmark::State &state)
{
    CK_SLOT_ID ids[16];
    Measure(state, [&](CK_FUNCTION_LIST *m) {
        CK_ULONG count = 16;
        return m->C_GetSlotList(CK_TRUE, ids, &count);
    });
}
BENCHMARK(BM_C_GetSlotList)->UseRealTime();

void BM_C_GetSlotInfo(benchmark::State &state)
{
    CK_SLOT_INFO info;
    Measure(state, [&](CK_FUNCTION_LIST *m) { return m->C_GetSlotInfo(1, &info); });
}
BENCHMARK(BM_C_GetSlotInfo)->UseRealTime();

void BM_C_GetTokenInfo(benchmark::State &state)
{
    CK_TOKEN_INFO info;
    Measure(state, [&](CK_FUNCTION_LIST *m) { return m->C_GetTokenInfo(1, &info); });
}
BENCHMARK(BM_C_GetTokenInfo)->UseRealTime();

void BM_C_GetMechanismList(benchmark::State &state)
{
    Measure(state, [&](CK_FUNCTION_LIST *m) {
        CK_ULONG count = 0;
        return m->C_GetMechanismList(1, nullptr, &count);
    });
}
BENCHMARK(BM_C_GetMechanismList)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
