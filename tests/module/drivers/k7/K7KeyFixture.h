#pragma once

// A first-model token on the emulator, initialised with a store whose
// header gives the key-file counts, and reached through a slot as the
// module reaches it: the slot builds the driver and loads the store. The
// module environment stays unstarted, so that no device monitor attaches
// the same token to a slot of its own beside the test's.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/k7/CTokenK7.h"
#include "slots/CSlot.h"
#include "store/StoreHeader.h"
#include "store/StoreInitParams.h"
#include "support/StoreImage.h"
#include "support/TokenEmulator.h"

namespace k7keys {

using Bytes = std::vector<uint8_t>;

inline constexpr char kUserPin[] = "123456";
inline constexpr char kSoPin[] = "87654321";
// The store header's key-file counts: indexes above them are refused where
// the driver checks them.
inline constexpr uint8_t kRsaKeyFiles = 4;
inline constexpr uint8_t kSm2KeyFiles = 3;

class K7KeyFixture : public ::testing::Test {
protected:
    void TearDown() override { slot_.reset(); }

    // Plugs, initialises and attaches; state keeps the card across plugs.
    void PlugInitialised(const std::string &state = {})
    {
        location_ = emulator_.Plug("k7", "4b", state);
        ASSERT_FALSE(location_.empty());
        {
            CTokenK7 setup(nullptr, location_, false);
            ASSERT_EQ(setup.Connect(), CKR_OK);
            StoreInitParams params{};
            params.Version[0] = params.Version[1] = 0x01;
            params.Label = "token";
            params.SoPin = kSoPin;
            params.UserPin = kUserPin;
            params.SoPinTries = 5;
            params.UserPinTries = 6;
            params.RsaKeyFileCount = kRsaKeyFiles;
            params.PublicZoneSize = 0x900;
            params.PrivateZoneSize = 0x400;
            StoreHeader header{};
            const Bytes image = storetest::MakeIndex(0x900, 0x400);
            std::memcpy(&header, image.data(), sizeof header);
            header.RsaKeyFileCount = kRsaKeyFiles;
            header.Sm2KeyFileCount = kSm2KeyFiles;
            ASSERT_EQ(setup.InitToken(&params, &header), CKR_OK);
        }
        Attach();
    }

    // Plugs again with the state file and attaches a new slot.
    void Replug(const std::string &state)
    {
        slot_.reset();
        token_ = nullptr;
        ASSERT_TRUE(emulator_.Unplug(location_));
        PlugAgain(state);
    }

    // Plugs with the state file after the token was pulled.
    void PlugAgain(const std::string &state)
    {
        slot_.reset();
        token_ = nullptr;
        location_ = emulator_.Plug("k7", "4b", state);
        ASSERT_FALSE(location_.empty());
        Attach();
    }

    void Attach()
    {
        slot_ = std::make_unique<CSlot>(1, "QX SLOT 1", true);
        ASSERT_EQ(slot_->AttachToken(location_, CTokenK7::kDeviceType), CKR_OK);
        token_ = dynamic_cast<CTokenK7 *>(slot_->GetToken());
        ASSERT_NE(token_, nullptr);
    }

    void Login()
    {
        ASSERT_EQ(token_->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t *>(kUserPin),
                                    std::strlen(kUserPin), nullptr),
                  CKR_OK);
    }

    void Emulator(const std::vector<std::string> &args) { ASSERT_EQ(emulator_.Run(args), 0); }

    uint64_t Total()
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"count", location_}, &out), 0);
        std::istringstream in(out);
        std::string key;
        uint64_t n = 0;
        while (in >> key >> n)
            if (key == "total")
                return n;
        return 0;
    }

    // The card's log since the last call, each line shortened to
    // "CLA INS P1 P2 Lc n Le n -> SW" (no Le counts as 0, data left out).
    std::vector<std::string> TakeLog()
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"log", location_, "clear"}, &out), 0);
        static const std::regex kLine(R"(^(\w\w \w\w \w\w \w\w) Lc=(\d+) Le=(\S+) SW=(\w{4}).*)");
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, kLine))
                lines.push_back(m[1].str() + " Lc " + m[2].str() + " Le " + (m[3] == "-" ? "0" : m[3].str()) +
                                " -> " + m[4].str());
        }
        return lines;
    }

    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CSlot> slot_;
    CTokenK7 *token_ = nullptr;
};

} // namespace k7keys
