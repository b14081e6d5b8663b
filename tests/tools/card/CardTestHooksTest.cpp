// The card's hooks for tests: faults on the n-th command of an instruction.
#include <gtest/gtest.h>

#include "CardHost.h"
#include "card/Card.h"

using cardtest::Bytes;
using cardtest::CardHost;
using cardtest::Data;
using cardtest::Hex;
using cardtest::Sw;

namespace {

const Bytes kUserDigest = Hex("00112233445566778899AABBCCDDEEF0");
const Bytes kSoDigest = Hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");

class HookedCard : public testing::Test {
protected:
    void SetUp() override {
        card.Random().Seed(11);
        host.Initialise(3, kUserDigest, 5, kSoDigest, 0x200, 0x100);
        ASSERT_EQ(Sw(host.Send(Hex("00A4000002A002"))), 0x9000);
    }
    uint16_t Write(const char* hex) {
        Bytes apdu = Hex("80D60000");
        const Bytes data = Hex(hex);
        apdu.push_back(static_cast<uint8_t>(data.size()));
        apdu.insert(apdu.end(), data.begin(), data.end());
        return Sw(host.Send(apdu));
    }
    Bytes Read(size_t length) {
        Bytes apdu = Hex("80B00000");
        apdu.push_back(static_cast<uint8_t>(length));
        return Data(host.Send(apdu));
    }

    emucard::Card card{emucard::CardPersonality::K7()};
    CardHost host{card};
};

TEST_F(HookedCard, NthCommandOfAnInstructionIsAnsweredUnexecuted) {
    card.Faults().counted.ArmStatus(0xD6, 2, 0x6581);
    EXPECT_EQ(Write("01"), 0x9000);
    // Reads do not count towards a fault on writes.
    EXPECT_EQ(Read(2), Hex("0100"));
    EXPECT_EQ(Write("0202"), 0x6581);
    EXPECT_EQ(Read(2), Hex("0100"));
    // Fired once: the next write runs.
    EXPECT_EQ(Write("0303"), 0x9000);
    EXPECT_EQ(Read(2), Hex("0303"));
    EXPECT_TRUE(card.Faults().counted.Empty());
    EXPECT_FALSE(card.TakePullRequest());
}

TEST_F(HookedCard, PullAtTheNthCommandLeavesTheCardUntouched) {
    card.Faults().counted.ArmPull(0xD6, 2);
    card.Faults().counted.ArmStatus(0xD6, 2, 0x6581);
    EXPECT_EQ(Write("01"), 0x9000);
    EXPECT_FALSE(card.TakePullRequest());
    Write("0202");
    // The pull wins over the status word armed for the same command.
    EXPECT_TRUE(card.TakePullRequest());
    EXPECT_FALSE(card.TakePullRequest());
    EXPECT_EQ(Read(2), Hex("0100"));
    EXPECT_TRUE(card.Faults().counted.Empty());
}

}  // namespace
