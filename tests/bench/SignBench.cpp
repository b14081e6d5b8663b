// C_SignInit + C_Sign with CKM_SHA256_RSA_PKCS and an RSA-2048 session key
// on a logged-in emulated personalised first-model token, beside mbed TLS's
// SHA-256 and PKCS#1 v1.5 signature with the same key (made by mbed TLS,
// created as a session object; CRT on both sides). The module loaded with
// dlopen, as an application has it.
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <vector>

#include "BenchSupport.h"
#include "TestTokenSettings.h"
#include "support/ModuleLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Times the same hash-and-sign work through the module and directly in mbed TLS. Key() generates
// one RSA key with the generator from Rng(); ModuleSigner() copies its parts into the module
// obtained from Module() and keeps the session and object handle. Each is built on first use and
// then reused, and both benchmarks fetch theirs before the timed loop, so key generation and login
// are not measured. A failed key, module or signer set-up is cached as null, on which the
// benchmark skips with an error.
constexpr CK_SLOT_ID kSlot = 1;
const Bytes kData(256, 0x5A);

// drbg keeps a pointer to entropy for reseeding, so a Random must not be copied or moved once
// seeded; Rng() hands out a reference to its one static instance.
struct Random {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Random()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    }
};

Random &Rng()
{
    static Random random;
    return random;
}

mbedtls_rsa_context *Key()
{
    static mbedtls_rsa_context *key = [] {
        auto *rsa = new mbedtls_rsa_context;
        // The padding mode set here is what makes mbedtls_rsa_pkcs1_sign produce a v1.5 signature
        // later.
        mbedtls_rsa_init(rsa, MBEDTLS_RSA_PKCS_V15, 0);
        return mbedtls_rsa_gen_key(rsa, mbedtls_ctr_drbg_random, &Rng().drbg, 2048, 65537) == 0 ? rsa : nullptr;
    }();
    return key;
}

// Gives big-endian bytes without leading zeros, the form PKCS#11 uses for big integers: the
// exponent 65537 becomes the three bytes 01 00 01.
Bytes Part(const mbedtls_mpi &value)
{
    Bytes out(mbedtls_mpi_size(&value));
    mbedtls_mpi_write_binary(&value, out.data(), out.size());
    return out;
}

CK_FUNCTION_LIST *Module()
{
    static ModuleLoader loader;
    static CK_FUNCTION_LIST *module = []() -> CK_FUNCTION_LIST * {
        if (!loader.Loaded() || bench::Emulator().PlugPersonalised().empty() || loader->C_Initialize(nullptr) != CKR_OK)
            return nullptr;
        const bool present = bench::WaitFor([] {
            CK_SLOT_INFO info{};
            return loader->C_GetSlotInfo(kSlot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
        });
        return present ? loader.Functions() : nullptr;
    }();
    return module;
}

// A logged-in session holding the mbed TLS key as its private key object.
struct Signer {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
};

Signer *ModuleSigner()
{
    static Signer *signer = []() -> Signer * {
        mbedtls_rsa_context *rsa = Key();
        CK_FUNCTION_LIST *p11 = Module();
        if (!rsa || !p11)
            return nullptr;
        auto *s = new Signer;
        CK_UTF8CHAR pin[] = VARNEX_TEST_USER_PIN;
        if (p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s->session) != CKR_OK ||
            p11->C_Login(s->session, CKU_USER, pin, sizeof pin - 1) != CKR_OK)
            return nullptr;
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL no = CK_FALSE;
        // The attributes below only point into these vectors, so they are named locals that live
        // past C_CreateObject; a temporary passed to entry would leave a dangling pointer.
        const Bytes n = Part(rsa->N), e = Part(rsa->E), d = Part(rsa->D), p = Part(rsa->P), q = Part(rsa->Q),
                    dp = Part(rsa->DP), dq = Part(rsa->DQ), qp = Part(rsa->QP);
        auto entry = [](CK_ATTRIBUTE_TYPE t, const Bytes &v) {
            return CK_ATTRIBUTE{t, const_cast<uint8_t *>(v.data()), v.size()};
        };
        // CKA_TOKEN false makes the key a session object, which lasts no longer than its session.
        // The count 11 passed to C_CreateObject must follow the number of entries here.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1}, entry(CKA_MODULUS, n), entry(CKA_PUBLIC_EXPONENT, e),
                            entry(CKA_PRIVATE_EXPONENT, d), entry(CKA_PRIME_1, p), entry(CKA_PRIME_2, q),
                            entry(CKA_EXPONENT_1, dp), entry(CKA_EXPONENT_2, dq), entry(CKA_COEFFICIENT, qp)};
        if (p11->C_CreateObject(s->session, t, 11, &s->key) != CKR_OK)
            return nullptr;
        return s;
    }();
    return signer;
}

void BM_ModuleSha256RsaPkcsSign2048(benchmark::State &state)
{
    Signer *signer = ModuleSigner();
    if (!signer) {
        state.SkipWithError("module, token or key not ready");
        return;
    }
    CK_FUNCTION_LIST *p11 = Module();
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes signature(256);
    CK_RV rv = CKR_OK;
    for (auto _ : state) {
        CK_ULONG length = signature.size();
        // C_Sign ends the operation, so the next signature needs a C_SignInit of its own.
        rv = p11->C_SignInit(signer->session, &mechanism, signer->key);
        if (rv == CKR_OK)
            rv = p11->C_Sign(signer->session, const_cast<uint8_t *>(kData.data()), kData.size(), signature.data(),
                             &length);
        if (rv != CKR_OK)
            break;
    }
    if (rv != CKR_OK)
        state.SkipWithError("the signature failed");
}
BENCHMARK(BM_ModuleSha256RsaPkcsSign2048)->UseRealTime();

void BM_MbedtlsSha256RsaPkcsSign2048(benchmark::State &state)
{
    mbedtls_rsa_context *rsa = Key();
    if (!rsa) {
        state.SkipWithError("no key");
        return;
    }
    uint8_t hash[32];
    Bytes signature(256);
    for (auto _ : state) {
        // CKM_SHA256_RSA_PKCS covers the hashing too, while mbedtls_rsa_pkcs1_sign takes a
        // finished hash, so the digest is computed inside the loop to time equal work.
        mbedtls_sha256_ret(kData.data(), kData.size(), hash, 0);
        // The random generator serves to blind the private-key operation; the v1.5 signature
        // padding itself is deterministic.
        if (mbedtls_rsa_pkcs1_sign(rsa, mbedtls_ctr_drbg_random, &Rng().drbg, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256,
                                   32, hash, signature.data()) != 0) {
            state.SkipWithError("the signature failed");
            break;
        }
    }
}
BENCHMARK(BM_MbedtlsSha256RsaPkcsSign2048)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
