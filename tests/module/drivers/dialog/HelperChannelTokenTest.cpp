// The helper-application PIN channel end to end: the scripted helper sends
// PINs for a personalised emulated first-model token, which the module's
// own slot logs in with, or changes its user PIN to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildSettings.h"
#include "TestTokenSettings.h"
#include "drivers/dialog/HelperAppChannel.h"
#include "module/drivers/dialog/FakePinHelper.h"
#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"

// Called directly, so the module runs in the test's own process and the tests can see the login
// state that the channel leaves behind.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace {

using Lines = std::vector<std::string>;

class HelperChannelTokenTest : public ::testing::Test {
protected:
    // Called from the test body, since a test may choose the token's PIN. A failed ASSERT leaves
    // just this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE. The token is
    // plugged in before the module is initialised.
    void Start(const PersonalisedToken &token = {})
    {
        ASSERT_FALSE(emulator_.PlugPersonalised("7c", {}, token).empty());
        ASSERT_EQ(C_GetFunctionList(&p11_), CKR_OK);
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(WaitForToken(p11_, &slot_), CKR_OK);
    }
    void TearDown() override
    {
        // Null when Start failed before it had the function list. The module is finalised while
        // the emulator still runs.
        if (p11_)
            FinaliseModule(p11_);
        emulator_.Stop();
    }

    std::string StartLine(int code) const
    {
        return "start banking-helper " + std::to_string(slot_) + " " + std::to_string(code);
    }

    // In PKCS #11 a login holds for all sessions an application has with the token, so a new
    // session shows whether the channel logged the user in. The session stays open, and a
    // ChangePin after it would meet CKR_SESSION_EXISTS.
    CK_STATE StateOfANewSession()
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11_->C_GetSessionInfo(session, &info), CKR_OK);
        return info.state;
    }

    // Closes its session again, which also ends the login if no other session is open.
    CK_RV LoginWith(const std::string &pin)
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_RV rv = p11_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                                 pin.size());
        p11_->C_CloseSession(session);
        return rv;
    }

    TokenEmulator emulator_;
    FakePinHelper helper_;
    CK_FUNCTION_LIST *p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
};

TEST_F(HelperChannelTokenTest, AWrongPinShowsTheTokensTriesAndTheRightOneLogsIn)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    helper_.Script({"pin 000000", std::string("pin ") + VARNEX_TEST_USER_PIN});
    HelperAppChannel channel(slot_, helper_.Settings(), nullptr);
    char pin[HelperAppChannel::kPinBufferSize] = {};
    ASSERT_EQ(channel.VerifyPin(pin), CKR_OK);
    EXPECT_STREQ(pin, VARNEX_TEST_USER_PIN);
    // The second start shows the count after one wrong PIN, as the token itself reports it.
    EXPECT_EQ(helper_.Log(2), (Lines{StartLine(9), StartLine(VARNEX_TEST_USER_TRIES - 1)}));
    EXPECT_EQ(StateOfANewSession(), CKS_RO_USER_FUNCTIONS);
}

TEST_F(HelperChannelTokenTest, WrongPinsDownToTheLockEndLocked)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // As many wrong PINs as the token allows. With 3 tries the starts would show 9, 2, 1 and 0,
    // one start more than there are script lines.
    Lines script(VARNEX_TEST_USER_TRIES, "pin 000000");
    helper_.Script(script);
    HelperAppChannel channel(slot_, helper_.Settings(), nullptr);
    char pin[HelperAppChannel::kPinBufferSize] = {};
    EXPECT_EQ(channel.VerifyPin(pin), CKR_PIN_LOCKED);
    Lines expected{StartLine(9)};
    for (int tries = VARNEX_TEST_USER_TRIES - 1; tries >= 0; --tries)
        expected.push_back(StartLine(tries));
    EXPECT_EQ(helper_.Log(expected.size()), expected);
    EXPECT_EQ(StateOfANewSession(), CKS_RO_PUBLIC_SESSION);
    // Even the right PIN is refused now, so the lock sits in the token and not just in the
    // channel.
    EXPECT_EQ(LoginWith(VARNEX_TEST_USER_PIN), CKR_PIN_LOCKED);
}

TEST_F(HelperChannelTokenTest, PinChangeSetsTheNewPinFromTheInitialOne)
{
    PersonalisedToken token;
    // ChangePin supplies this PIN as the old one, so the token must have been personalised with
    // it.
    token.userPin = VARNEX_HELPER_INITIAL_USER_PIN;
    ASSERT_NO_FATAL_FAILURE(Start(token));
    helper_.Script({"pin 24681357"});
    HelperAppChannel channel(slot_, helper_.Settings(), nullptr);
    ASSERT_EQ(channel.ChangePin(), CKR_OK);
    EXPECT_EQ(helper_.Log(1), Lines{"start general-helper " + std::to_string(slot_) + " 10"});
    EXPECT_EQ(LoginWith("24681357"), CKR_OK);
}

TEST_F(HelperChannelTokenTest, PinChangeWithASessionOpenChangesNothing)
{
    PersonalisedToken token;
    token.userPin = VARNEX_HELPER_INITIAL_USER_PIN;
    ASSERT_NO_FATAL_FAILURE(Start(token));
    // Held open across ChangePin; it is the reason for the refusal.
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    helper_.Script({"pin 24681357"});
    HelperAppChannel channel(slot_, helper_.Settings(), nullptr);
    EXPECT_EQ(channel.ChangePin(), CKR_SESSION_EXISTS);
    ASSERT_EQ(p11_->C_CloseSession(session), CKR_OK);
    // The old PIN still logs in, which shows that the token was left as it was.
    EXPECT_EQ(LoginWith(VARNEX_HELPER_INITIAL_USER_PIN), CKR_OK);
}

} // namespace
