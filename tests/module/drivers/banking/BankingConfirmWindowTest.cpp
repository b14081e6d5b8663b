// The banking drivers' confirmations through the real dialog bridge and the
// framework's scripted stand-in (linked beside this program as the
// framework would be beside the module): the window's poll thread reads the
// token's key while the test presses it on the emulated token.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "TestTokenSettings.h"
#include "p11/QXCSP11Env.h"
#include "drivers/banking/CTokent9kZRKD.h"
#include "drivers/banking/CTokent9kZRKD_HID.h"
#include "drivers/dialog/DialogContext.h"
#include "drivers/dialog/FrmLibrary.h"
#include "slots/CSlot.h"
#include "slots/CSlotManager.h"
#include "store/CStoreBase.h"
#include "store/StoreInitParams.h"
#include "support/StoreImage.h"
#include "support/standin/StandInControl.h"
#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace {

const std::string kPin = VARNEX_TEST_USER_PIN;

std::string StandInLog() { return standin::Log(); }

class BankingConfirmWindowTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        location_ = emulator_.Plug(GetParam(), "b1");
        ASSERT_FALSE(location_.empty());
        if (!direct_)
            return;
        if (GetParam() == "hid")
            token_ = std::make_unique<CTokent9kZRKD_HID>(nullptr, location_, false);
        else
            token_ = std::make_unique<CTokent9kZRKD>(nullptr, location_, false);
        KeyPollTiming timing;
        timing.pause = std::chrono::milliseconds(5);
        token_->Dialog().SetPollTiming(timing);
        ASSERT_EQ(token_->Connect(), CKR_OK);
    }
    void TearDown() override
    {
        if (presser_.joinable())
            presser_.join();
        if (p11_) {
            emulator_.Stop();
            EXPECT_EQ(WaitForTokenCount(p11_, 0), CKR_OK) << "the module still lists the stopped token";
            FinaliseModule(p11_);
        }
    }

    // Presses the token's key once the token has asked for it (a command
    // answered 9001), from another thread, as the user would.
    void PressWhenAsked(const std::string &outcome)
    {
        presser_ = std::thread([this, outcome] {
            for (int round = 0; round < 2000; ++round) {
                std::string log;
                emulator_.Run({"log", location_}, &log);
                if (log.find(" 9001\n") != std::string::npos) {
                    emulator_.Run({"button", location_, outcome});
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ADD_FAILURE() << "the token never asked for its key (no 9001 in its log)";
        });
    }

    CK_RV Verify(uint16_t *sw)
    {
        return token_->VerifyPin(false, CKU_USER, reinterpret_cast<const uint8_t *>(kPin.data()), kPin.size(), sw);
    }

    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CBankingToken> token_;
    std::thread presser_;
    CK_FUNCTION_LIST *p11_ = nullptr;  // once a test starts the module
    bool direct_ = true;               // the test drives the token itself
};

// The module's own slot drives the token. Its device monitor, once started,
// watches the bus for the rest of the process and takes every token
// plugged after: these tests come after those that drive a token directly.
class BankingStoreResetTest : public BankingConfirmWindowTest {
protected:
    BankingStoreResetTest() { direct_ = false; }
};

TEST_P(BankingConfirmWindowTest, AVerifyTheTokenAsksToConfirmOpensThePressWindow)
{
    ASSERT_EQ(emulator_.Run({"option", location_, "confirm-verify", "on"}), 0);
    PressWhenAsked("ok");
    uint16_t sw = 0;
    EXPECT_EQ(Verify(&sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    presser_.join();
    EXPECT_NE(StandInLog().find("FrmPressConfirm slot=1 lang=2052"), std::string::npos) << StandInLog();

    ASSERT_EQ(emulator_.Run({"log", location_, "clear"}), 0);
    PressWhenAsked("cancel");
    EXPECT_EQ(Verify(&sw), CKR_CANCEL);
}

TEST_P(BankingConfirmWindowTest, ThePinChangeWindowSpeaksTheUsersLanguageOnMassStorage)
{
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "zh_TW.UTF-8", 1);
    ASSERT_EQ(emulator_.Run({"option", location_, "confirm-change", "on"}), 0);
    PressWhenAsked("ok");
    const std::string newPin = "654321";
    uint16_t sw = 0;
    EXPECT_EQ(token_->ChangePin(CKU_USER, reinterpret_cast<const uint8_t *>(kPin.data()), kPin.size(),
                                reinterpret_cast<const uint8_t *>(newPin.data()), newPin.size(), &sw),
              CKR_OK);
    presser_.join();
    const std::string language = GetParam() == "hid" ? "2052" : "1028";
    EXPECT_NE(StandInLog().find("FrmPressConfirm slot=1 lang=" + language), std::string::npos) << StandInLog();
    unsetenv("LANG");
}

// The store made again on the module's own banking slot: the card code is
// checked by the block's mode (this card's 00 14 00 00 against the
// configured code), the token asks to confirm its application reset, and
// the new PIN is the one that logs in afterwards.
TEST_P(BankingStoreResetTest, TheStoreIsMadeAgainOnceTheTokenConfirmsTheReset)
{
    const std::vector<uint8_t> index = storetest::MakeIndex();
    const std::string image = ::testing::TempDir() + "banking-index-" + GetParam();
    FILE *file = std::fopen(image.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(index.data(), 1, index.size(), file), index.size());
    std::fclose(file);
    ASSERT_EQ(emulator_.Run({"write-file", location_, "A001", image}), 0);
    std::remove(image.c_str());
    // A module running since an earlier test may have read the token before
    // its store was written: plugged again, the card comes with its store.
    ASSERT_TRUE(emulator_.Unplug(location_));
    ASSERT_EQ(emulator_.Plug(GetParam(), location_), location_);
    ASSERT_EQ(emulator_.Run({"option", location_, "reset-answer", "9001"}), 0);

    ASSERT_EQ(C_GetFunctionList(&p11_), CKR_OK);
    CK_FUNCTION_LIST *p11 = p11_;
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // The device monitor attaches the token on its own thread.
    CK_SLOT_ID slotId = 0;
    ASSERT_EQ(WaitForToken(p11, &slotId), CKR_OK) << "the module never listed the token with its store";
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId);
    ASSERT_NE(slot, nullptr);

    const std::string newPin = "97531";
    StoreInitParams params{};
    params.Version[0] = params.Version[1] = 0x01;
    params.Label = "Made again";
    params.UserPin = newPin.c_str();
    params.RsaKeyFileCount = 4;
    params.Sm2KeyFileCount = 4;
    params.PublicZoneSize = 4096;
    params.PrivateZoneSize = 4096;
    params.LoginCacheTimeout = 30000;
    ASSERT_EQ(slot->Lock(), CKR_OK);
    std::optional<SlotLockHolder> locked(slot);
    ASSERT_EQ(slot->GetStore()->ClearSegments(), CKR_OK);
    // Mode 0 compares all four bytes of the card code: not this card's.
    ASSERT_EQ(emulator_.Run({"log", location_, "clear"}), 0);
    EXPECT_EQ(slot->GetStore()->CreateStore(&params), CKR_ARGUMENTS_BAD);
    std::string log;
    emulator_.Run({"log", location_}, &log);
    EXPECT_EQ(log.find("84 3E"), std::string::npos) << log;
    params.CosCheckMode = 1;
    PressWhenAsked("ok");
    EXPECT_EQ(slot->GetStore()->CreateStore(&params), CKR_OK);
    presser_.join();
    locked.reset();
    EXPECT_NE(StandInLog().find("FrmPressConfirm title=common sign"), std::string::npos) << StandInLog();

    const std::vector<uint8_t> written = emulator_.FileBytes(location_, "A001");
    ASSERT_EQ(written.size(), 474u);
    EXPECT_EQ(std::string(written.begin() + 10, written.begin() + 42), "Made again" + std::string(22, ' '));
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 74, written.begin() + 78),
              (std::vector<uint8_t>{0x0C, 0x04, 0x88, 0x00}));
    EXPECT_TRUE(std::all_of(written.begin() + 114, written.end(), [](uint8_t b) { return b == 0; }));

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    std::string oldPin = VARNEX_TEST_USER_PIN;
    std::string pin = newPin;
    EXPECT_EQ(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), oldPin.size()),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(slotId, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), 32), "Made again" + std::string(22, ' '));
}

INSTANTIATE_TEST_SUITE_P(Transports, BankingConfirmWindowTest, ::testing::Values("mass", "hid"),
                         [](const ::testing::TestParamInfo<std::string> &param) { return param.param; });
INSTANTIATE_TEST_SUITE_P(Transports, BankingStoreResetTest, ::testing::Values("mass", "hid"),
                         [](const ::testing::TestParamInfo<std::string> &param) { return param.param; });

} // namespace
