// One application start for the start-up benchmark: loads the module,
// times C_Initialize up to the end of the first C_GetSlotList and prints
// "NANOSECONDS RV SLOTS_WITH_TOKEN".
#include <cstdio>
#include <ctime>

#include "support/ModuleLoader.h"

int main()
{
    ModuleLoader module;
    if (!module.Loaded())
        return 2;
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    CK_RV rv = module->C_Initialize(nullptr);
    CK_ULONG count = 0;
    if (rv == CKR_OK)
        rv = module->C_GetSlotList(CK_TRUE, nullptr, &count);
    clock_gettime(CLOCK_MONOTONIC, &end);
    long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    std::printf("%lld %lu %lu\n", ns, static_cast<unsigned long>(rv), static_cast<unsigned long>(count));
    module->C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 1;
}
