// Start-up as a new application sees it: each sample is a new process that
// loads the module and runs C_Initialize up to its first C_GetSlotList, with
// no, one and three emulated tokens plugged in. The time is the probe's own
// wall time over exactly that span, without the process start and dlopen.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "BenchSupport.h"

namespace {

void BM_InitializeToFirstSlotList(benchmark::State &state)
{
    const auto tokens = static_cast<size_t>(state.range(0));
    if (!bench::PlugTokens(tokens)) {
        state.SkipWithError("could not plug the tokens");
        return;
    }
    unsigned long present = 0;
    for (auto _ : state) {
        std::string out;
        long long ns = 0;
        unsigned long rv = 0;
        if (RunProgram({VARNEX_STARTUP_PROBE}, &out) != 0 ||
            std::sscanf(out.c_str(), "%lld %lu %lu", &ns, &rv, &present) != 3) {
            state.SkipWithError(("probe failed: " + out).c_str());
            return;
        }
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
    state.counters["tokens_seen"] = static_cast<double>(present);
}
BENCHMARK(BM_InitializeToFirstSlotList)->Arg(0)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
