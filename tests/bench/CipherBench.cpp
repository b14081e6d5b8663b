// C_EncryptInit + C_Encrypt of 1 MiB with AES-128-CBC and 3DES-CBC as an
// application calls them (the module loaded with dlopen, one emulated
// personalised first-model token in slot 1, a session key), beside mbed
// TLS's CBC functions on the same buffer and key, so that the difference is
// the module's own cost: the set-up, the copies and the call path.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/des.h>

#include <cstdio>
#include <vector>

#include "PersonalisedModule.h"

namespace {

constexpr CK_SLOT_ID kSlot = 1;
const CK_BYTE kAesKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const CK_BYTE kDes3Key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                              0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

// The statics are set up on the first call and kept until the program ends, so the function
// pointers stay usable for every benchmark. A null result is kept too: a failed set-up is not
// tried again.
CK_FUNCTION_LIST *Module()
{
    static ModuleLoader loader;
    static CK_FUNCTION_LIST *module = bench::InitialiseWithPersonalisedToken(loader, kSlot);
    return module;
}

CK_SESSION_HANDLE Session()
{
    // One session serves all module benchmarks. A failure to open it is remembered as
    // CK_INVALID_HANDLE, which Key checks before it creates anything.
    static CK_SESSION_HANDLE session = [] {
        CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
        if (!Module() ||
            Module()->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle) != CKR_OK)
            return CK_SESSION_HANDLE(CK_INVALID_HANDLE);
        return handle;
    }();
    return session;
}

// A public session key with that value.
CK_OBJECT_HANDLE Key(CK_KEY_TYPE type, const CK_BYTE *value, CK_ULONG length)
{
    const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    // With CKA_PRIVATE false the object can be created without a login. CKA_TOKEN is left out, and
    // its PKCS #11 default of false makes this a session object.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&cls), sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<CK_BYTE *>(value), length},
                        {CKA_PRIVATE, &no, sizeof no}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (Session() == CK_INVALID_HANDLE || Module()->C_CreateObject(Session(), t, 4, &key) != CKR_OK)
        return CK_INVALID_HANDLE;
    return key;
}

// The plaintext shared by all four benchmarks. Its 1 << 20 = 1048576 bytes are a multiple of both
// the 16-byte AES block and the 8-byte DES block, as CBC without padding requires.
std::vector<CK_BYTE> &MiB()
{
    static std::vector<CK_BYTE> data(1 << 20, 0x5A);
    return data;
}

// Creates the key and the output buffer before the loop, so that only C_EncryptInit and C_Encrypt
// are timed.
void Module1MiB(benchmark::State &state, CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, const CK_BYTE *value,
                CK_ULONG length, CK_ULONG ivLength)
{
    const CK_OBJECT_HANDLE key = Module() ? Key(keyType, value, length) : CK_INVALID_HANDLE;
    if (key == CK_INVALID_HANDLE) {
        state.SkipWithError("module, token or key not ready");
        return;
    }
    CK_BYTE iv[16] = {};
    CK_MECHANISM mechanism{type, iv, ivLength};
    std::vector<CK_BYTE> out(MiB().size());
    CK_RV rv = CKR_OK;
    for (auto _ : state) {
        // Set again in each pass, because C_Encrypt reads the buffer size from it and writes the
        // ciphertext length back.
        CK_ULONG outLength = out.size();
        // A successful C_Encrypt ends the operation, so each pass has to start a new one, again
        // from the zero IV.
        rv = Module()->C_EncryptInit(Session(), &mechanism, key);
        if (rv == CKR_OK)
            rv = Module()->C_Encrypt(Session(), MiB().data(), MiB().size(), out.data(), &outLength);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MiB().size()));
    // An error does not stop the loop, so the figure has to be read with its label. The label
    // holds the result of the last pass; "rv 0x0" is CKR_OK.
    char label[32];
    std::snprintf(label, sizeof label, "rv 0x%lx", static_cast<unsigned long>(rv));
    state.SetLabel(label);
}

void BM_C_EncryptAes128Cbc1MiB(benchmark::State &state)
{
    Module1MiB(state, CKM_AES_CBC, CKK_AES, kAesKey, sizeof kAesKey, 16);
}
// Wall-clock time also counts what is spent waiting or in other threads, which the CPU time of the
// calling thread would miss.
BENCHMARK(BM_C_EncryptAes128Cbc1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The context and key schedule are set up inside the loop, as the counterpart of the C_EncryptInit
// in each module pass.
void BM_MbedTlsAes128Cbc1MiB(benchmark::State &state)
{
    std::vector<CK_BYTE> out(MiB().size());
    for (auto _ : state) {
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        // mbedtls_aes_crypt_cbc writes the last ciphertext block back into iv, so it is zeroed
        // anew to give each pass the same work as the module's.
        unsigned char iv[16] = {};
        mbedtls_aes_setkey_enc(&aes, kAesKey, 128);
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, MiB().size(), iv, MiB().data(), out.data());
        mbedtls_aes_free(&aes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_MbedTlsAes128Cbc1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_C_Encrypt3DesCbc1MiB(benchmark::State &state)
{
    // The IV length is the DES block size, so only the first 8 of the 16 IV bytes in Module1MiB
    // are used.
    Module1MiB(state, CKM_DES3_CBC, CKK_DES3, kDes3Key, sizeof kDes3Key, 8);
}
BENCHMARK(BM_C_Encrypt3DesCbc1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MbedTls3DesCbc1MiB(benchmark::State &state)
{
    std::vector<CK_BYTE> out(MiB().size());
    for (auto _ : state) {
        mbedtls_des3_context des3;
        mbedtls_des3_init(&des3);
        unsigned char iv[8] = {};
        // Takes all 24 key bytes as three DES keys and prepares the encryption direction; for
        // decryption mbed TLS has a separate set-up call.
        mbedtls_des3_set3key_enc(&des3, kDes3Key);
        mbedtls_des3_crypt_cbc(&des3, MBEDTLS_DES_ENCRYPT, MiB().size(), iv, MiB().data(), out.data());
        mbedtls_des3_free(&des3);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_MbedTls3DesCbc1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
