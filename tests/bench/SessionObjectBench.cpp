// Session and object entry points as an application calls them: the module
// loaded with dlopen, one emulated personalised first-model token in slot 1.
// A search finds one of 1000 session objects by label; a SHA-256 digest of
// 1 MiB runs beside mbed TLS's own over the same buffer, so that the
// difference is the call's fixed cost.
#include <benchmark/benchmark.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PersonalisedModule.h"

namespace {

// Times module calls on state that is built once per process and then shared: Module() caches the
// initialised function list, Session() the filled session and MiB() the digest input. The
// benchmarks test Module() before Session(), because Session() calls through the function list
// without a null check. A failed set-up is cached like a successful one, so later benchmarks skip
// with an error instead of trying again. The module benchmarks show the return value of their last
// iteration as the label.
constexpr CK_SLOT_ID kSlot = 1;
constexpr int kObjects = 1000;

CK_FUNCTION_LIST *Module()
{
    // Declared before module, whose initialiser uses it, and static so that it outlives the call
    // that fills the cached list.
    static ModuleLoader loader;
    static CK_FUNCTION_LIST *module = bench::InitialiseWithPersonalisedToken(loader, kSlot);
    return module;
}

// A read-write session holding kObjects session data objects "object N".
CK_SESSION_HANDLE Session()
{
    // The handle stays open after the set-up, since session objects are destroyed with the session
    // that created them.
    static CK_SESSION_HANDLE session = [] {
        CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
        if (Module()->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle) != CKR_OK)
            return CK_SESSION_HANDLE(CK_INVALID_HANDLE);
        const CK_OBJECT_CLASS dataClass = CKO_DATA;
        for (int i = 0; i < kObjects; ++i) {
            std::string label = "object " + std::to_string(i);
            // No CKA_TOKEN is given, and its default is false, which makes these session objects.
            // The template points into label, so the string must live until C_CreateObject
            // returns.
            CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&dataClass), sizeof dataClass},
                                {CKA_LABEL, label.data(), label.size()}};
            CK_OBJECT_HANDLE object;
            if (Module()->C_CreateObject(handle, t, 2, &object) != CKR_OK)
                return CK_SESSION_HANDLE(CK_INVALID_HANDLE);
        }
        return handle;
    }();
    return session;
}

void Label(benchmark::State &state, CK_RV rv)
{
    char label[32];
    std::snprintf(label, sizeof label, "rv 0x%lx", static_cast<unsigned long>(rv));
    state.SetLabel(label);
}

void BM_FindOneOf1000SessionObjectsByLabel(benchmark::State &state)
{
    if (!Module() || Session() == CK_INVALID_HANDLE) {
        state.SkipWithError("module, token or objects not ready");
        return;
    }
    // A label matches on its whole value: "object 500" is 10 bytes and equals just the one created
    // with i = 500.
    std::string wanted = "object " + std::to_string(kObjects / 2);
    CK_ATTRIBUTE t = {CKA_LABEL, wanted.data(), wanted.size()};
    CK_RV rv = CKR_OK;
    CK_ULONG count = 0;
    for (auto _ : state) {
        // Room for four handles lets a second match show as count 2; with room for one, count
        // could not exceed 1.
        CK_OBJECT_HANDLE found[4];
        rv = Module()->C_FindObjectsInit(Session(), &t, 1);
        if (rv == CKR_OK)
            rv = Module()->C_FindObjects(Session(), found, 4, &count);
        // A search must be ended before the next C_FindObjectsInit on the same session, which
        // would otherwise return CKR_OPERATION_ACTIVE.
        Module()->C_FindObjectsFinal(Session());
    }
    if (rv == CKR_OK && count != 1)
        state.SkipWithError("the search did not find exactly one object");
    Label(state, rv);
}
BENCHMARK(BM_FindOneOf1000SessionObjectsByLabel)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenAndCloseSession(benchmark::State &state)
{
    if (!Module()) {
        state.SkipWithError("module or token not ready");
        return;
    }
    CK_RV rv = CKR_OK;
    for (auto _ : state) {
        CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
        rv = Module()->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
        if (rv == CKR_OK)
            rv = Module()->C_CloseSession(handle);
    }
    Label(state, rv);
}
BENCHMARK(BM_OpenAndCloseSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

const std::vector<CK_BYTE> &MiB()
{
    static const std::vector<CK_BYTE> data(1 << 20, 0x5A);
    return data;
}

void BM_DigestSha256OneMiB(benchmark::State &state)
{
    if (!Module() || Session() == CK_INVALID_HANDLE) {
        state.SkipWithError("module or token not ready");
        return;
    }
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_RV rv = CKR_OK;
    for (auto _ : state) {
        CK_BYTE digest[32];
        // Buffer size going in, digest length coming out, so it is set anew for each call.
        CK_ULONG length = sizeof digest;
        rv = Module()->C_DigestInit(Session(), &sha);
        if (rv == CKR_OK)
            rv = Module()->C_Digest(Session(), const_cast<CK_BYTE *>(MiB().data()), MiB().size(), digest, &length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MiB().size()));
    Label(state, rv);
}
BENCHMARK(BM_DigestSha256OneMiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MbedTlsSha256OneMiB(benchmark::State &state)
{
    for (auto _ : state) {
        unsigned char digest[32];
        // The final 0 selects SHA-256; 1 would select SHA-224.
        mbedtls_sha256_ret(MiB().data(), MiB().size(), digest, 0);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_MbedTlsSha256OneMiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
