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

void Label(benchmark::State &state, CK_RV rv)
{
    char text[32];
    std::snprintf(text, sizeof text, "rv 0x%lx", static_cast<unsigned long>(rv));
    state.SetLabel(text);
}

#define REQUIRE_MODULE(m)                                                                                          \
    CK_FUNCTION_LIST *m = Module();                                                                                \
    if (!m) {                                                                                                      \
        state.SkipWithError("module not loaded or not initialised");                                            \
        return;                                                                                                    \
    }

void BM_C_GetSlotList(benchmark::State &state)
{
    REQUIRE_MODULE(m);
    CK_SLOT_ID ids[16];
    CK_RV rv = CKR_OK;
    for (auto _ : state) {
        CK_ULONG count = 16;
        rv = m->C_GetSlotList(CK_TRUE, ids, &count);
    }
    Label(state, rv);
}
BENCHMARK(BM_C_GetSlotList)->UseRealTime();

void BM_C_GetSlotInfo(benchmark::State &state)
{
    REQUIRE_MODULE(m);
    CK_SLOT_INFO info;
    CK_RV rv = CKR_OK;
    for (auto _ : state)
        rv = m->C_GetSlotInfo(1, &info);
    Label(state, rv);
}
BENCHMARK(BM_C_GetSlotInfo)->UseRealTime();

void BM_C_GetTokenInfo(benchmark::State &state)
{
    REQUIRE_MODULE(m);
    CK_TOKEN_INFO info;
    CK_RV rv = CKR_OK;
    for (auto _ : state)
        rv = m->C_GetTokenInfo(1, &info);
    Label(state, rv);
}
BENCHMARK(BM_C_GetTokenInfo)->UseRealTime();

void BM_C_GetMechanismList(benchmark::State &state)
{
    REQUIRE_MODULE(m);
    CK_RV rv = CKR_OK;
    for (auto _ : state) {
        CK_ULONG count = 0;
        rv = m->C_GetMechanismList(1, nullptr, &count);
    }
    Label(state, rv);
}
BENCHMARK(BM_C_GetMechanismList)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
