// C_Login's dialog branch inside the module's process, with the framework's
// scripted stand-in beside this program where the module looks for the
// framework: what the slot keeps after the window, on a personalised
// emulated first-model token.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>

#include "TestTokenSettings.h"
#include "pkcs11/aux_func_list.h"
#include "p11/QXCSP11Env.h"
#include "drivers/dialog/FrmLibrary.h"
#include "slots/CSlot.h"
#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"
#include "support/standin/FrmStandIn.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);
extern "C" CK_RV E_GetAuxFunctionList(AUX_FUNC_LIST **);

namespace {

class DialogLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        location_ = emulator_.PlugPersonalised("7d");
        ASSERT_FALSE(location_.empty());
        // Loaded first, so that the script is in place when the module
        // loads the same library for its window.
        standIn_ = dlopen((FrmLibrary::ModuleDirectory() + "libPromptory.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(standIn_, nullptr);
        setScript_ = reinterpret_cast<FrmStandInSetScriptFn>(dlsym(standIn_, "FrmStandInSetScript"));
        ASSERT_NE(setScript_, nullptr);
        resume_ = reinterpret_cast<FrmStandInResumeFn>(dlsym(standIn_, "FrmStandInResume"));
        depth_ = reinterpret_cast<FrmStandInCountFn>(dlsym(standIn_, "FrmStandInDepth"));
        runOnGui_ = reinterpret_cast<FrmStandInRunOnGuiFn>(dlsym(standIn_, "FrmStandInRunOnGui"));
        ASSERT_TRUE(resume_ && depth_ && runOnGui_);
        ASSERT_EQ(C_GetFunctionList(&p11_), CKR_OK);
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(WaitForToken(p11_, &slotId_), CKR_OK);
        ASSERT_EQ(p11_->C_OpenSession(slotId_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
                  CKR_OK);
        slot_ = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId_);
        ASSERT_NE(slot_, nullptr);
        emulator_.ClearLog(location_);
    }
    void TearDown() override
    {
        if (p11_)
            FinaliseModule(p11_);
        emulator_.Stop();
    }

    CK_RV DialogLogin(CK_USER_TYPE user, const std::string &script)
    {
        setScript_(script.c_str());
        CK_UTF8CHAR pin[VARNEX_DIALOG_PIN_LEN];
        VarnexDialogPin(pin);
        return p11_->C_Login(session_, user, pin, sizeof pin);
    }

    size_t KeptPinSize()
    {
        if (slot_->Lock() != CKR_OK)
            return 99;
        SlotLockHolder hold(slot_);
        return slot_->GetKeptPin().size();
    }

    CK_RV ReverifyKeptPin()
    {
        CK_RV rv = slot_->Lock();
        if (rv != CKR_OK)
            return rv;
        SlotLockHolder hold(slot_);
        return slot_->ReverifyCachedPin();
    }

    // VERIFY commands of the APDU log as "P2 SW".
    // Whether the card reads its private file (shut until a verify, from
    // here on) to anyone, through the raw command that asks for no PIN.
    bool CardVerified()
    {
        AUX_FUNC_LIST *aux = nullptr;
        if (E_GetAuxFunctionList(&aux) != CKR_OK || !aux ||
            emulator_.Run({"option", location_, "private-needs-login", "on"}) != 0)
            return false;
        uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x03};
        uint8_t read[] = {0x80, 0xB0, 0x00, 0x00, 0x00, 0x01};
        uint8_t answer[300];
        CK_ULONG length = sizeof answer;
        if (aux->E_SendVendorCommand(slotId_, select, sizeof select, answer, &length, 0, nullptr, 0) != CKR_OK)
            return false;
        length = sizeof answer;
        return aux->E_SendVendorCommand(slotId_, read, sizeof read, answer, &length, 0, nullptr, 0) == CKR_OK;
    }

    std::vector<std::string> Verifies()
    {
        std::vector<std::string> lines;
        for (const std::string &line : emulator_.LogOf(location_, "20"))
            lines.push_back(line.substr(9, 2) + " " + line.substr(line.find("SW=") + 3, 4));
        return lines;
    }

    TokenEmulator emulator_;
    std::string location_;
    void *standIn_ = nullptr;
    FrmStandInSetScriptFn setScript_ = nullptr;
    FrmStandInResumeFn resume_ = nullptr;
    FrmStandInCountFn depth_ = nullptr;
    FrmStandInRunOnGuiFn runOnGui_ = nullptr;
    CK_FUNCTION_LIST *p11_ = nullptr;
    CK_SLOT_ID slotId_ = 0;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CSlot *slot_ = nullptr;
};

TEST_F(DialogLoginTest, TheVerifiedPinIsKeptAsAfterATypedLogin)
{
    EXPECT_EQ(DialogLogin(CKU_USER, std::string("pin ") + VARNEX_TEST_USER_PIN + "\n"), CKR_OK);
    EXPECT_EQ(KeptPinSize(), 16u);
    EXPECT_EQ(ReverifyKeptPin(), CKR_OK);
    EXPECT_TRUE(CardVerified());
    EXPECT_EQ(Verifies(), (std::vector<std::string>{"00 9000", "00 9000"}));
}

TEST_F(DialogLoginTest, ACancelledWindowKeepsNoPinAndLeavesTheSlotPublic)
{
    EXPECT_EQ(DialogLogin(CKU_USER, "cancel\n"), CKR_CANCEL);
    EXPECT_EQ(KeptPinSize(), 0u);
    EXPECT_TRUE(slot_->IsPublic());
    EXPECT_TRUE(Verifies().empty());
}

TEST_F(DialogLoginTest, AnSoLoginVerifiesTheSoPinAndKeepsNone)
{
    EXPECT_EQ(DialogLogin(CKU_SO, std::string("pin ") + VARNEX_TEST_USER_PIN + "\npin " + VARNEX_TEST_SO_PIN + "\n"),
              CKR_OK);
    EXPECT_TRUE(slot_->IsSOLoggedIn());
    EXPECT_EQ(KeptPinSize(), 0u);
    EXPECT_EQ(Verifies(), (std::vector<std::string>{"01 63C4", "01 9000"}));
}

TEST_F(DialogLoginTest, ALoginThatWaitedForTheWindowsSlotIsCheckedAgainstTheLoginItMade)
{
    CK_SESSION_HANDLE second = CK_INVALID_HANDLE;
    ASSERT_EQ(p11_->C_OpenSession(slotId_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &second), CKR_OK);
    CK_RV userRv = CKR_GENERAL_ERROR;
    std::thread user([&] { userRv = DialogLogin(CKU_USER, std::string("hold\npin ") + VARNEX_TEST_USER_PIN + "\n"); });
    while (depth_() == 0)
        std::this_thread::yield();
    // The window holds the slot; the SO login gets past the check of the
    // public state and waits for the slot. (Should it come later, it is
    // refused by the first check: the outcome is the same.)
    CK_RV soRv = CKR_GENERAL_ERROR;
    std::thread so([&] {
        soRv = p11_->C_Login(second, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(VARNEX_TEST_SO_PIN)),
                             sizeof VARNEX_TEST_SO_PIN - 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    resume_();
    user.join();
    so.join();
    EXPECT_EQ(userRv, CKR_OK);
    EXPECT_EQ(soRv, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_TRUE(slot_->IsUserLoggedIn());
    EXPECT_EQ(Verifies(), (std::vector<std::string>{"00 9000"}));
}

// A host whose GUI thread logs in and, from a timer of its event loop while
// the window is up, closes the session: the login does not outlive it.
TEST_F(DialogLoginTest, ASessionClosedWhileItsWindowIsUpIsNotLoggedIn)
{
    struct Calls {
        CK_FUNCTION_LIST *p11;
        CK_SESSION_HANDLE session;
        CK_RV rv = CKR_GENERAL_ERROR;
    };
    setScript_((std::string("hold\npin ") + VARNEX_TEST_USER_PIN + "\n").c_str());
    Calls login{p11_, session_};
    std::thread host([&] {
        runOnGui_(
            [](void *arg) {
                auto *calls = static_cast<Calls *>(arg);
                CK_UTF8CHAR pin[VARNEX_DIALOG_PIN_LEN];
                VarnexDialogPin(pin);
                calls->rv = calls->p11->C_Login(calls->session, CKU_USER, pin, sizeof pin);
            },
            &login);
    });
    while (depth_() == 0)
        std::this_thread::yield();
    Calls close{p11_, session_};
    runOnGui_(
        [](void *arg) {
            auto *calls = static_cast<Calls *>(arg);
            calls->rv = calls->p11->C_CloseSession(calls->session);
        },
        &close);
    resume_();
    host.join();
    EXPECT_EQ(close.rv, CKR_OK);
    EXPECT_EQ(login.rv, CKR_SESSION_CLOSED);
    EXPECT_TRUE(slot_->IsPublic());
    EXPECT_EQ(KeptPinSize(), 0u);
    EXPECT_FALSE(CardVerified()) << "the window's verify outlived the session on the card";
    CK_SESSION_HANDLE next = CK_INVALID_HANDLE;
    ASSERT_EQ(p11_->C_OpenSession(slotId_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &next), CKR_OK);
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11_->C_GetSessionInfo(next, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
}

} // namespace
