// The digest that the first model's card takes in place of the PIN is gone
// from the process's memory once the user has logged out and the library
// is finalised: the process's own readable mappings are searched for it,
// as another process of the user could read them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "support/ModuleLoader.h"
#include "support/OwnMemoryScan.h"
#include "support/SpawnedProcess.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"

namespace {

// The PIN's digest as the driver sends it (MD5, every FF byte made FE),
// computed by another program and kept masked only.
bool MaskedPinDigest(const std::string &pin, uint8_t masked[16], uint8_t mask[16])
{
    std::string hex;
    if (RunProgram({"/bin/sh", "-c", "printf %s \"$0\" | openssl md5 -r", pin}, &hex) != 0 || hex.size() < 32)
        return false;
    std::random_device random;
    for (int i = 0; i < 16; ++i) {
        mask[i] = static_cast<uint8_t>(random() | 1);
        const uint8_t byte = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        masked[i] = static_cast<uint8_t>((byte == 0xFF ? 0xFE : byte) ^ mask[i]);
    }
    return true;
}

// A personalised first-model token and the module initialised over it.
void StartOnToken(TokenEmulator &emulator, ModuleLoader &module, CK_SLOT_ID *slot)
{
    ASSERT_FALSE(emulator.PlugPersonalised("45").empty());
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(WaitForToken(module.Functions(), slot), CKR_OK);
}

TEST(PinDigestMemory, NoCopyOfTheDigestOutlivesTheLogoutAndTheFinalize)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers map terabytes of shadow and allocator space, which no
    // search reads through; the plain build makes this search.
    GTEST_SKIP() << "the process's memory is the sanitizer's here";
#endif
    uint8_t masked[16], mask[16];
    ASSERT_TRUE(MaskedPinDigest(VARNEX_TEST_USER_PIN, masked, mask));
    TokenEmulator emulator;
    ModuleLoader module;
    CK_SLOT_ID slot = 0;
    ASSERT_NO_FATAL_FAILURE(StartOnToken(emulator, module, &slot));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    std::string pin = VARNEX_TEST_USER_PIN;
    ASSERT_EQ(module->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()), CKR_OK);
    // The driver keeps what its verify sent while the user is logged in:
    // the search finds it there.
    EXPECT_GT(CountInOwnMemory(masked, mask, sizeof masked), 0u);

    ASSERT_EQ(module->C_Logout(session), CKR_OK);
    ASSERT_EQ(module->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(CountInOwnMemory(masked, mask, sizeof masked), 0u);
    emulator.Stop();
}

// Calls that verify a PIN outside any login: nothing ends a login after
// them, so their own end must wipe what they sent.
TEST(PinDigestMemory, NoCopyOfTheDigestOutlivesAVerifyOutsideALogin)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the process's memory is the sanitizer's here";
#endif
    auto text = [](std::string &s) { return reinterpret_cast<CK_UTF8CHAR *>(s.data()); };
    std::string user = VARNEX_TEST_USER_PIN, so = VARNEX_TEST_SO_PIN, other = "97531864";
    using Flow = std::function<CK_RV(CK_FUNCTION_LIST *, CK_SLOT_ID)>;
    struct Row {
        const char *name;
        std::string pin;
        Flow flow;
    };
    const Row rows[] = {
        {"the token's initialisation", so,
         [&](CK_FUNCTION_LIST *p11, CK_SLOT_ID slot) {
             CK_UTF8CHAR label[32];
             std::memset(label, ' ', sizeof label);
             return p11->C_InitToken(slot, text(so), so.size(), label);
         }},
        // Last, as its session stays open (a close would end the change's
        // verify as a logout). There and back: the last change sends the
        // user PIN's digest as the new one.
        {"a PIN change in a public session", user,
         [&](CK_FUNCTION_LIST *p11, CK_SLOT_ID slot) {
             CK_SESSION_HANDLE session = 0;
             CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
             if (rv == CKR_OK)
                 rv = p11->C_SetPIN(session, text(user), user.size(), text(other), other.size());
             if (rv == CKR_OK)
                 rv = p11->C_SetPIN(session, text(other), other.size(), text(user), user.size());
             return rv;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t masked[16], mask[16];
        ASSERT_TRUE(MaskedPinDigest(row.pin, masked, mask));
        TokenEmulator emulator;
        ModuleLoader module;
        CK_SLOT_ID slot = 0;
        ASSERT_NO_FATAL_FAILURE(StartOnToken(emulator, module, &slot));
        EXPECT_EQ(row.flow(module.Functions(), slot), CKR_OK);
        ASSERT_EQ(module->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(CountInOwnMemory(masked, mask, sizeof masked), 0u);
        emulator.Stop();
    }
}

} // namespace
