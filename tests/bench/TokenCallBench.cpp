// What an application pays per call on a personalised first-model token,
// in time and in APDUs: C_GetTokenInfo (also with every APDU answered
// late, as over a real token's pipe), C_Login + C_Logout, C_CreateObject
// of a token data object, and C_SignInit + C_Sign with an RSA-2048 session
// key from 1, 4 and 8 threads. The counter "apdus" is the APDUs the token
// answered per call, read from the emulator's count. The module loaded
// with dlopen, as an application has it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PersonalisedModule.h"
#include "TestTokenSettings.h"

namespace {

constexpr CK_SLOT_ID kSlot = 1;
// A few milliseconds per APDU, as a real token's control pipe takes.
constexpr const char *kLatencyMs = "3";

std::string &Location()
{
    static std::string location;
    return location;
}

CK_FUNCTION_LIST *Module()
{
    static ModuleLoader loader;
    static CK_FUNCTION_LIST *module = bench::InitialiseWithPersonalisedToken(loader, kSlot, &Location());
    return module;
}

CK_SESSION_HANDLE OpenSession()
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (Module()->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return CK_INVALID_HANDLE;
    return session;
}

// The APDUs per iteration between construction and Report.
class ApduCounter {
public:
    ApduCounter() : start_(bench::Emulator().ApduTotal(Location())) {}
    void Report(benchmark::State &state) const
    {
        const uint64_t sent = bench::Emulator().ApduTotal(Location()) - start_;
        state.counters["apdus"] =
            state.iterations() ? static_cast<double>(sent) / static_cast<double>(state.iterations()) : 0;
    }

private:
    uint64_t start_;
};

void Fail(benchmark::State &state, const char *what, CK_RV rv)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s: rv 0x%lx", what, static_cast<unsigned long>(rv));
    state.SkipWithError(text);
}

void GetTokenInfo(benchmark::State &state, const char *latencyMs)
{
    if (!Module()) {
        state.SkipWithError("module not loaded or token not present");
        return;
    }
    bench::Emulator().Option(Location(), "latency", latencyMs);
    CK_TOKEN_INFO info;
    // The first call after a change may read the token; the figures are the
    // calls after it.
    CK_RV rv = Module()->C_GetTokenInfo(kSlot, &info);
    ApduCounter counter;
    for (auto _ : state)
        rv = Module()->C_GetTokenInfo(kSlot, &info);
    counter.Report(state);
    bench::Emulator().Option(Location(), "latency", "0");
    if (rv != CKR_OK)
        Fail(state, "C_GetTokenInfo", rv);
}

void BM_C_GetTokenInfo(benchmark::State &state) { GetTokenInfo(state, "0"); }
BENCHMARK(BM_C_GetTokenInfo)->UseRealTime();

void BM_C_GetTokenInfoWithLatency(benchmark::State &state) { GetTokenInfo(state, kLatencyMs); }
BENCHMARK(BM_C_GetTokenInfoWithLatency)->UseRealTime();

void BM_C_LoginLogout(benchmark::State &state)
{
    CK_SESSION_HANDLE session = Module() ? OpenSession() : CK_INVALID_HANDLE;
    if (session == CK_INVALID_HANDLE) {
        state.SkipWithError("no session");
        return;
    }
    CK_UTF8CHAR pin[] = VARNEX_TEST_USER_PIN;
    CK_RV rv = CKR_OK;
    ApduCounter counter;
    for (auto _ : state) {
        rv = Module()->C_Login(session, CKU_USER, pin, sizeof pin - 1);
        if (rv == CKR_OK)
            rv = Module()->C_Logout(session);
        if (rv != CKR_OK)
            break;
    }
    counter.Report(state);
    Module()->C_CloseSession(session);
    if (rv != CKR_OK)
        Fail(state, "C_Login or C_Logout", rv);
}
BENCHMARK(BM_C_LoginLogout)->UseRealTime();

// Each iteration creates a 64-byte token data object; the destruction runs
// outside the timing and the count.
void BM_C_CreateObjectTokenData(benchmark::State &state)
{
    CK_SESSION_HANDLE session = Module() ? OpenSession() : CK_INVALID_HANDLE;
    if (session == CK_INVALID_HANDLE) {
        state.SkipWithError("no session");
        return;
    }
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<uint8_t> value(64, 0x42);
    char label[] = "bench data";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, label, sizeof label - 1},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_RV rv = CKR_OK;
    uint64_t sent = 0;
    uint64_t before = bench::Emulator().ApduTotal(Location());
    for (auto _ : state) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        rv = Module()->C_CreateObject(session, t, 5, &object);
        state.PauseTiming();
        sent += bench::Emulator().ApduTotal(Location()) - before;
        if (rv == CKR_OK)
            rv = Module()->C_DestroyObject(session, object);
        before = bench::Emulator().ApduTotal(Location());
        state.ResumeTiming();
        if (rv != CKR_OK)
            break;
    }
    state.counters["apdus"] = state.iterations() ? static_cast<double>(sent) / state.iterations() : 0;
    Module()->C_CloseSession(session);
    if (rv != CKR_OK)
        Fail(state, "C_CreateObject or C_DestroyObject", rv);
}
BENCHMARK(BM_C_CreateObjectTokenData)->UseRealTime();

// A logged-in slot and an RSA-2048 key pair generated as session objects.
CK_OBJECT_HANDLE SessionSigningKey()
{
    static CK_OBJECT_HANDLE key = []() -> CK_OBJECT_HANDLE {
        if (!Module())
            return CK_INVALID_HANDLE;
        // Kept open: the session objects live as long as it does.
        static CK_SESSION_HANDLE owner = OpenSession();
        CK_UTF8CHAR pin[] = VARNEX_TEST_USER_PIN;
        if (owner == CK_INVALID_HANDLE || Module()->C_Login(owner, CKU_USER, pin, sizeof pin - 1) != CKR_OK)
            return CK_INVALID_HANDLE;
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 2048;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, 1},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
        if (Module()->C_GenerateKeyPair(owner, &mechanism, publicTemplate, 3, privateTemplate, 2, &publicKey,
                                        &privateKey) != CKR_OK)
            return CK_INVALID_HANDLE;
        return privateKey;
    }();
    return key;
}

// Each thread signs in a session of its own; items per second is the
// throughput of all threads together.
void BM_C_SignSessionRsa2048(benchmark::State &state)
{
    const CK_OBJECT_HANDLE key = SessionSigningKey();
    CK_SESSION_HANDLE session = key != CK_INVALID_HANDLE ? OpenSession() : CK_INVALID_HANDLE;
    if (session == CK_INVALID_HANDLE) {
        state.SkipWithError("no session or no key");
        return;
    }
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    std::vector<uint8_t> data(256, 0x5A), signature(256);
    CK_RV rv = CKR_OK;
    const bool counting = state.thread_index() == 0;
    const uint64_t start = counting ? bench::Emulator().ApduTotal(Location()) : 0;
    for (auto _ : state) {
        CK_ULONG length = signature.size();
        rv = Module()->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv = Module()->C_Sign(session, data.data(), data.size(), signature.data(), &length);
        if (rv != CKR_OK)
            break;
    }
    state.SetItemsProcessed(state.iterations());
    if (counting)
        state.counters["apdus"] = state.iterations() ? static_cast<double>(bench::Emulator().ApduTotal(Location()) - start) /
                                                           static_cast<double>(state.iterations())
                                                     : 0;
    Module()->C_CloseSession(session);
    if (rv != CKR_OK)
        Fail(state, "C_SignInit or C_Sign", rv);
}
BENCHMARK(BM_C_SignSessionRsa2048)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
