#pragma once

// Both banking drivers against the emulator's mass-storage and HID tokens,
// with a stand-in for the press-the-button window: it presses the token's
// key as the test says and reads the outcome the way the window's poll
// does.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestTokenSettings.h"
#include "drivers/banking/CTokent9kZRKD.h"
#include "drivers/banking/CTokent9kZRKD_HID.h"
#include "drivers/StatusWords.h"
#include "support/TokenEmulator.h"

namespace bankingtest {

using Bytes = std::vector<uint8_t>;

// A clock that moves only when the driver pauses; a hook may act on a
// pause (press the key while the driver polls).
class FakePacing final : public IBankingPacing {
public:
    uint64_t NowMs() override { return now_; }
    void Pause(std::chrono::microseconds length) override
    {
        if (length >= std::chrono::seconds(1))
            ++longPauses_;
        now_ += std::max<uint64_t>(1, static_cast<uint64_t>(length.count() / 1000));
        if (onLongPause && length >= std::chrono::seconds(1))
            onLongPause(longPauses_);
    }
    std::atomic<uint64_t> now_{1000};
    std::atomic<uint64_t> longPauses_{0};
    std::function<void(uint64_t)> onLongPause;
};

// What the user does on the token when a window asks, and what was asked.
struct ConfirmScript {
    struct Asked {
        std::string title;
        uint64_t language;
    };
    TokenEmulator *emulator = nullptr;
    std::string location;
    // A button outcome for the emulator, "pulled": the token goes before
    // its key is read, or "skip": the window closes as confirmed without
    // the key being read.
    std::string outcome = "ok";
    std::vector<Asked> asked;

    CK_RV Confirm(CBankingToken &token, const char *title, uint64_t language, uint16_t *sw)
    {
        asked.push_back({title, language});
        if (outcome == "skip") {
            if (sw)
                *sw = kSwSuccess;
            return CKR_OK;
        }
        if (outcome == "pulled")
            EXPECT_EQ(emulator->Run({"unplug", location}), 0);
        else
            EXPECT_EQ(emulator->Run({"button", location, outcome}), 0);
        uint8_t status[3] = {};
        // As the window's poll: a read that fails delivers 9000 with its error.
        if (token.GetButtonStatus(status) != CKR_OK) {
            if (sw)
                *sw = kSwSuccess;
            return CKR_DEVICE_ERROR;
        }
        if (sw)
            *sw = static_cast<uint16_t>(status[1] << 8 | status[2]);
        if (status[0] & 0x01)
            return CKR_OK;
        if (status[0] & 0x08)
            return CKR_CANCEL;
        if (status[0] & 0x04)
            return CKR_VENDOR_TOKEN_TIMEOUT;
        if (status[0] & 0x02)
            return CKR_PIN_INCORRECT;
        return CKR_DEVICE_ERROR;
    }
};

template <class Driver>
class ConfirmingDriver final : public Driver {
public:
    ConfirmingDriver(const std::string &location, ConfirmScript &script)
        : Driver(nullptr, location, false), script_(script)
    {
    }

protected:
    CK_RV PressConfirm(const char *title, uint64_t languageId, uint16_t *statusWord) override
    {
        return script_.Confirm(*this, title, languageId, statusWord);
    }

private:
    ConfirmScript &script_;
};

class BankingFixture : public ::testing::TestWithParam<std::string> {
protected:
    bool Hid() const { return GetParam() == "hid"; }

    void PlugAndConnect(const std::vector<std::string> &options = {})
    {
        location_ = emulator_.Plug(GetParam(), "b1");
        ASSERT_FALSE(location_.empty());
        for (size_t i = 0; i + 1 < options.size(); i += 2)
            Emulator({"option", options[i], options[i + 1]});
        script_.emulator = &emulator_;
        script_.location = location_;
        if (Hid())
            token_ = std::make_unique<ConfirmingDriver<CTokent9kZRKD_HID>>(location_, script_);
        else
            token_ = std::make_unique<ConfirmingDriver<CTokent9kZRKD>>(location_, script_);
        token_->SetPacing(&pacing_);
        ASSERT_EQ(token_->Connect(), CKR_OK);
        const uint8_t app[16] = "CORVALENT-QXPK";
        ASSERT_EQ(token_->SelectApplication(app, sizeof app), CKR_OK);
    }

    void Emulator(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {args[0], location_};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        ASSERT_EQ(emulator_.Run(argv), 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }

    std::vector<std::string> Log()
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"log", location_}, &out), 0);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void ClearLog() { Emulator({"log", "clear"}); }
    // The log without "encrypted "/"clear " in front.
    std::vector<std::string> Commands()
    {
        std::vector<std::string> out;
        for (const std::string &line : Log())
            out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

    CK_RV Verify(const std::string &pin, uint16_t *sw = nullptr)
    {
        uint16_t word = 0;
        return token_->VerifyPin(false, CKU_USER, reinterpret_cast<const uint8_t *>(pin.data()), pin.size(),
                                 sw ? sw : &word);
    }
    CK_RV Change(const std::string &oldPin, const std::string &newPin, uint16_t *sw = nullptr)
    {
        uint16_t word = 0;
        return token_->ChangePin(CKU_USER, reinterpret_cast<const uint8_t *>(oldPin.data()), oldPin.size(),
                                 reinterpret_cast<const uint8_t *>(newPin.data()), newPin.size(), sw ? sw : &word);
    }

    TokenEmulator emulator_;
    FakePacing pacing_;
    ConfirmScript script_;
    std::string location_;
    std::unique_ptr<CBankingToken> token_;
};

inline std::string Both(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

} // namespace bankingtest
