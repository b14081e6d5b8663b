// Faults armed on the n-th command of an instruction, through the emulator's
// command line, with the first-model driver as the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drivers/k7/CTokenK7.h"
#include "support/TokenEmulator.h"

namespace {

class EmulatorFaultsTest : public ::testing::Test {
protected:
    // Connects before a test arms its fault, so commands sent while connecting do not count
    // towards the n-th.
    void SetUp() override
    {
        location_ = emulator_.Plug("k7", "4e");
        ASSERT_FALSE(location_.empty());
        token_ = std::make_unique<CTokenK7>(nullptr, location_, false);
        ASSERT_EQ(token_->Connect(), CKR_OK);
    }
    // The probe for faults on EA: the tests rely on each call sending that instruction once, so
    // the second call meets a fault armed for n = 2.
    CK_RV Serial()
    {
        uint8_t serial[8];
        return token_->GetSerialNumber(serial);
    }
    bool Plugged()
    {
        std::string list;
        EXPECT_EQ(emulator_.Run({"list"}, &list), 0);
        return list.find(location_) != std::string::npos;
    }

    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CTokenK7> token_;
};

TEST_F(EmulatorFaultsTest, NthCommandGetsTheStatusWordOnce)
{
    // The first call passes, the second gets 6581, which the driver reports as CKR_DEVICE_ERROR,
    // and the third finds the fault used up.
    ASSERT_TRUE(emulator_.FailNth(location_, "EA", 2, "6581"));
    EXPECT_EQ(Serial(), CKR_OK);
    EXPECT_EQ(Serial(), CKR_DEVICE_ERROR);
    EXPECT_EQ(Serial(), CKR_OK);
}

TEST_F(EmulatorFaultsTest, RemoveAtPullsTheTokenAtThatCommand)
{
    ASSERT_TRUE(emulator_.RemoveAt(location_, "EA", 2));
    EXPECT_EQ(Serial(), CKR_OK);
    // Checked between the two calls to show that arming the fault and the first command leave the
    // token in place.
    EXPECT_TRUE(Plugged());
    EXPECT_EQ(Serial(), CKR_DEVICE_ERROR);
    EXPECT_FALSE(Plugged());
}

TEST_F(EmulatorFaultsTest, MalformedFaultsAreRefused)
{
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"fault", location_, "nth", "EA", "0", "6581"},
             {"fault", location_, "nth", "1EA", "1", "6581"},
             {"fault", location_, "nth", "EA", "1"},
             {"fault", location_, "remove-at", "EA", "x"},
             {"fault", location_, "remove-at", "EA"},
             {"option", location_, "latency", "5ms"},
             {"option", location_, "latency", "-1"}})
        EXPECT_NE(emulator_.Run(args), 0) << args[2] << " " << args[3];
    // Nothing was armed.
    EXPECT_EQ(Serial(), CKR_OK);
    // A second call, so that a fault wrongly armed one command later would show too.
    EXPECT_EQ(Serial(), CKR_OK);
}

} // namespace
