// The banking drivers' confirmations through the real dialog bridge and the
// framework's scripted stand-in (linked beside this program as the
// framework would be beside the module): the window's poll thread reads the
// token's key while the test presses it on the emulated token.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "TestTokenSettings.h"
#include "drivers/CTokent9kZRKD.h"
#include "drivers/CTokent9kZRKD_HID.h"
#include "drivers/DialogContext.h"
#include "drivers/FrmLibrary.h"
#include "support/standin/FrmStandIn.h"
#include "support/TokenEmulator.h"

namespace {

const std::string kPin = VARNEX_TEST_USER_PIN;

std::string StandInLog()
{
    // RTLD_NOLOAD finds the library only if it is already in the process, so the log read is that
    // of the copy the driver used. If it is not loaded, or lacks the function, the result is an
    // empty string.
    void *handle = dlopen((FrmLibrary::ModuleDirectory() + "libPromptory.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto readLog = handle ? reinterpret_cast<FrmStandInReadLogFn>(dlsym(handle, "FrmStandInReadLog")) : nullptr;
    if (!readLog)
        return {};
    // The first call, without a buffer, asks for the size. That size includes the terminating
    // zero, which pop_back removes after the second call.
    std::string text(readLog(nullptr, 0), '\0');
    readLog(text.data(), text.size());
    text.pop_back();
    return text;
}

class BankingConfirmWindowTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        location_ = emulator_.Plug(GetParam(), "b1");
        ASSERT_FALSE(location_.empty());
        if (GetParam() == "hid")
            token_ = std::make_unique<CTokent9kZRKD_HID>(nullptr, location_, false);
        else
            token_ = std::make_unique<CTokent9kZRKD>(nullptr, location_, false);
        // A short pause between key polls keeps the test quick; it is set before any window can
        // open.
        KeyPollTiming timing;
        timing.pause = std::chrono::milliseconds(5);
        token_->Dialog().SetPollTiming(timing);
        ASSERT_EQ(token_->Connect(), CKR_OK);
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT as well. Destroying a thread that is still joinable would end
        // the whole program.
        if (presser_.joinable())
            presser_.join();
    }

    // Presses the token's key once the token has asked for it (a command
    // answered 9001), from another thread, as the user would.
    void PressWhenAsked(const std::string &outcome)
    {
        // outcome is captured by value, because the caller's temporary string is gone once
        // PressWhenAsked returns.
        presser_ = std::thread([this, outcome] {
            // 2000 rounds with 5 ms of sleep give the token at least 10 seconds to ask. After that
            // the thread ends without pressing, so the join cannot hang.
            for (int round = 0; round < 2000; ++round) {
                std::string log;
                emulator_.Run({"log", location_}, &log);
                // The leading space and the newline tie the match to a status word at the end of a
                // log line.
                if (log.find(" 9001\n") != std::string::npos) {
                    emulator_.Run({"button", location_, outcome});
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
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
};

TEST_P(BankingConfirmWindowTest, AVerifyTheTokenAsksToConfirmOpensThePressWindow)
{
    ASSERT_EQ(emulator_.Run({"option", location_, "confirm-verify", "on"}), 0);
    // Started before Verify, since Verify blocks until the key has been pressed.
    PressWhenAsked("ok");
    uint16_t sw = 0;
    EXPECT_EQ(Verify(&sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    // Joined here because PressWhenAsked assigns a new thread to presser_ below, and assigning
    // over a joinable thread ends the program.
    presser_.join();
    EXPECT_NE(StandInLog().find("FrmPressConfirm slot=1 lang=2052"), std::string::npos) << StandInLog();

    // The 9001 of the first round would still match, and the next presser would press before the
    // token had asked.
    ASSERT_EQ(emulator_.Run({"log", location_, "clear"}), 0);
    PressWhenAsked("cancel");
    EXPECT_EQ(Verify(&sw), CKR_CANCEL);
}

TEST_P(BankingConfirmWindowTest, ThePinChangeWindowSpeaksTheUsersLanguageOnMassStorage)
{
    // These three take precedence over LANG in the usual locale lookup, so they are removed to let
    // LANG decide. The environment is changed before the presser thread starts.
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
    // The mass storage driver follows LANG here and passes 1028; the HID driver passes 2052
    // whatever LANG says.
    const std::string language = GetParam() == "hid" ? "2052" : "1028";
    EXPECT_NE(StandInLog().find("FrmPressConfirm slot=1 lang=" + language), std::string::npos) << StandInLog();
    // Later tests in the same process must not inherit this language.
    unsetenv("LANG");
}

// Names each instance after its transport, so a failure shows mass or hid and not an index.
INSTANTIATE_TEST_SUITE_P(Transports, BankingConfirmWindowTest, ::testing::Values("mass", "hid"),
                         [](const ::testing::TestParamInfo<std::string> &param) { return param.param; });

} // namespace
