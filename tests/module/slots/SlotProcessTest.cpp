// Slots across real processes: peers that load the module, and the token
// emulator plugging and pulling tokens on the emulated bus.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ServiceResult.h"
#include "pkcs11/varnex_pkcs11.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;

constexpr int kWaitMs = 10000;

class SlotProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto *peer : {&a_, &b_}) {
            ASSERT_TRUE(peer->Start());
            ASSERT_EQ(peer->CallOk("p11-init"), Words{"0"});
        }
    }

    // The slot list of a peer once it shows what is expected, or the last
    // one seen: device events reach other processes asynchronously.
    Words ListWhen(PeerProcess &peer, const Words &expected) { return CallOkUntil(peer, "slot-list", expected); }

    // A peer's answer to "store-use 1" once its store is ready (or the last).
    Words ReadyWhen(PeerProcess &peer) { return CallOkUntil(peer, "store-use 1", {"1", "1"}); }

    // Plugs a token, gives it an empty store and plugs it again, so that
    // every peer attaches the store as it does any known token.
    void PlugWithStore(const std::string &location)
    {
        ASSERT_FALSE(emulator_.Plug("k7", location).empty());
        for (auto *peer : {&a_, &b_})
            ASSERT_EQ(ListWhen(*peer, {"0", "1:1"}), (Words{"0", "1:1"}));
        ASSERT_EQ(a_.CallOk("store-use 1").size(), 2u);
        ASSERT_EQ(a_.CallOk("store-format"), Words{"0"});
        ASSERT_TRUE(emulator_.Unplug(location));
        for (auto *peer : {&a_, &b_})
            ASSERT_EQ(ListWhen(*peer, {"0", "1:0"}), (Words{"0", "1:0"}));
        ASSERT_FALSE(emulator_.Plug("k7", location).empty());
        for (auto *peer : {&a_, &b_})
            ASSERT_EQ(ReadyWhen(*peer), (Words{"1", "1"}));
    }

    TokenEmulator emulator_;
    PeerProcess a_, b_;
};

TEST_F(SlotProcessTest, ProcessesAgreeOnSlotsAsTokensComeAndGo)
{
    EXPECT_EQ(a_.CallOk("slot-list"), (Words{"0", "1:0"}));
    ASSERT_FALSE(emulator_.Plug("k7", "11").empty());
    ASSERT_FALSE(emulator_.Plug("k7", "12").empty());

    // Every process, the watching one included, reports both arrivals.
    for (auto *peer : {&a_, &b_}) {
        EXPECT_EQ(peer->CallOk("slot-wait", kWaitMs), (Words{"0", "1"}));
        EXPECT_EQ(peer->CallOk("slot-wait", kWaitMs), (Words{"0", "2"}));
        EXPECT_EQ(peer->CallOk("slot-wait nb"), (Words{std::to_string(CKR_NO_EVENT), "0"}));
        EXPECT_EQ(ListWhen(*peer, {"0", "1:1", "2:1"}), (Words{"0", "1:1", "2:1"}));
    }

    ASSERT_TRUE(emulator_.Unplug("11"));
    for (auto *peer : {&a_, &b_}) {
        EXPECT_EQ(peer->CallOk("slot-wait", kWaitMs), (Words{"0", "1"}));
        EXPECT_EQ(ListWhen(*peer, {"0", "1:0", "2:1"}), (Words{"0", "1:0", "2:1"}));
    }

    // A process started now builds its slots from the shared table.
    PeerProcess c;
    ASSERT_TRUE(c.Start());
    ASSERT_EQ(c.CallOk("p11-init"), Words{"0"});
    EXPECT_EQ(c.CallOk("slot-list"), (Words{"0", "1:0", "2:1"}));

    // A new token takes the lowest slot whose device has gone.
    ASSERT_FALSE(emulator_.Plug("k7", "13").empty());
    for (auto *peer : {&a_, &b_, &c})
        EXPECT_EQ(ListWhen(*peer, {"0", "1:1", "2:1"}), (Words{"0", "1:1", "2:1"}));
}

TEST_F(SlotProcessTest, ExtendedWaitReportsOtherProcessesEventsOnly)
{
    // Collecting starts with the first extended wait.
    EXPECT_EQ(a_.CallOk("slot-wait-ex nb"), (Words{std::to_string(CKR_NO_EVENT), "0", "0", "0"}));
    EXPECT_EQ(b_.CallOk("slot-wait-ex nb"), (Words{std::to_string(CKR_NO_EVENT), "0", "0", "0"}));
    ASSERT_EQ(b_.CallOk("slot-notify 1 6 0"), Words{});
    ASSERT_EQ(b_.CallOk("slot-notify 1 263 0"), Words{});
    EXPECT_EQ(a_.CallOk("slot-wait-ex", kWaitMs), (Words{"0", "1", "6", "0"}));
    EXPECT_EQ(a_.CallOk("slot-wait-ex", kWaitMs), (Words{"0", "1", "263", "0"}));
    // The sender's own queue stays empty.
    EXPECT_EQ(b_.CallOk("slot-wait-ex nb"), (Words{std::to_string(CKR_NO_EVENT), "0", "0", "0"}));
}

TEST_F(SlotProcessTest, BlockedWaitWakesOnArrival)
{
    a_.Post("slot-wait");
    EXPECT_EQ(a_.Answer(200), "");
    ASSERT_FALSE(emulator_.Plug("k7", "21").empty());
    EXPECT_EQ(a_.Answer(kWaitMs), "ok 0 1");
}

TEST_F(SlotProcessTest, KilledHolderOfASlotLockDoesNotBlockOthers)
{
    ASSERT_EQ(a_.CallOk("slot-lock 1"), Words{"0"});
    b_.Post("slot-lock 1");
    EXPECT_EQ(b_.Answer(300), "");  // waits for a_
    a_.Kill();
    a_.Wait();
    EXPECT_EQ(b_.Answer(kWaitMs), "ok 0");
    EXPECT_EQ(b_.CallOk("slot-unlock 1"), Words{"0"});
}

TEST_F(SlotProcessTest, HoldingASlotWhileItsTokenGoesDoesNotDeadlock)
{
    ASSERT_FALSE(emulator_.Plug("k7", "31").empty());
    ASSERT_EQ(ListWhen(a_, {"0", "1:1"}), (Words{"0", "1:1"}));
    ASSERT_EQ(ListWhen(b_, {"0", "1:1"}), (Words{"0", "1:1"}));
    for (auto *holder : {&a_, &b_}) {
        ASSERT_EQ(holder->CallOk("slot-lock 1"), Words{"0"});
        ASSERT_TRUE(emulator_.Unplug("31"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The removal waits for the slot; meanwhile the holder still lists
        // the slots without waiting for the removal in turn.
        EXPECT_EQ(holder->CallOk("slot-list", 30000).size(), 2u) << "the holder's slot list waited for the removal";
        EXPECT_EQ(holder->CallOk("slot-unlock 1"), Words{"0"});
        for (auto *peer : {&a_, &b_})
            EXPECT_EQ(ListWhen(*peer, {"0", "1:0"}), (Words{"0", "1:0"}));
        ASSERT_FALSE(emulator_.Plug("k7", "31").empty());
        for (auto *peer : {&a_, &b_})
            EXPECT_EQ(ListWhen(*peer, {"0", "1:1"}), (Words{"0", "1:1"}));
    }
}

TEST_F(SlotProcessTest, HolderOfASlotStartsTheLibraryAgainWhileAMessageWaitsForTheSlot)
{
    ASSERT_EQ(a_.CallOk("slot-lock 1"), Words{"0"});
    // An arrival for slot 1 from another process: a_'s listener waits for
    // the slot that a_'s own thread holds.
    b_.Post("slot-notify 1 1 0");
    ASSERT_EQ(b_.Answer(kWaitMs), "ok");

    EXPECT_EQ(a_.CallOk("p11-finalize"), Words{"0"});
    EXPECT_EQ(a_.CallOk("p11-init", kWaitMs), Words{"0"}) << "C_Initialize waited for the held slot";
    EXPECT_EQ(a_.CallOk("slot-unlock 1"), Words{"0"});
    EXPECT_EQ(a_.CallOk("slot-list", kWaitMs).size(), 2u);
}

TEST_F(SlotProcessTest, LateRemovalFromAnotherProcessLeavesTheSharedCopiesAlone)
{
    // a_ watches the bus; b_ learns of removals from a_'s messages, which may
    // come after a_ has already re-attached a quickly re-plugged token.
    ASSERT_NO_FATAL_FAILURE(PlugWithStore("41"));
    Words created = a_.CallOk("store-create kept");
    ASSERT_EQ(created.size(), 2u);
    ASSERT_EQ(created[0], "0");
    const std::string kept = created[1] + "=kept";
    EXPECT_EQ(b_.CallOk("store-list"), (Words{"0", kept}));

    EXPECT_EQ(b_.CallOk("slot-deliver 1 2 00000041"), Words{});
    EXPECT_EQ(a_.CallOk("store-list"), (Words{"0", kept}));
    created = a_.CallOk("store-create after");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0], "0");

    // What a_ wrote is on the token and in the copies a process starting now reads.
    PeerProcess c;
    ASSERT_TRUE(c.Start());
    ASSERT_EQ(c.CallOk("p11-init"), Words{"0"});
    ASSERT_EQ(ReadyWhen(c), (Words{"1", "1"}));
    EXPECT_EQ(c.CallOk("store-list"), (Words{"0", kept, created[1] + "=after"}));
    EXPECT_EQ(c.CallOk("store-index"), (Words{"valid", "2"}));

    // The removal that the watcher sees itself erases the copies, so that
    // the next token in the slot is read afresh.
    auto indexCopy = [&c] {
        Words opened = c.CallOk("shm-open _1_0");
        c.CallOk("shm-close _1_0");
        return opened;
    };
    EXPECT_EQ(indexCopy(), Words{"0"});
    ASSERT_TRUE(emulator_.Unplug("41"));
    for (auto *peer : {&a_, &b_, &c})
        EXPECT_EQ(ListWhen(*peer, {"0", "1:0"}), (Words{"0", "1:0"}));
    EXPECT_EQ(indexCopy(), Words{std::to_string(kServiceNotFound)});
}

// Processes that start together against a token already plugged in each see
// it, ready to use, when their C_Initialize returns; whichever of them
// watches the bus, the others learn of the token only from its report.
TEST(SlotProcessStartTest, ProcessesStartedTogetherEachFindTheTokenReady)
{
    TokenEmulator emulator;
    ASSERT_FALSE(emulator.PlugPersonalised("51").empty());
    constexpr int kRounds = 20;
    constexpr int kPeers = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<PeerProcess> peers(kPeers);
        for (auto &peer : peers) {
            ASSERT_TRUE(peer.Start());
            ASSERT_EQ(peer.CallOk("pid").size(), 1u) << "a peer did not come up";
        }
        for (auto &peer : peers)
            ASSERT_TRUE(peer.Post("p11-init"));
        for (auto &peer : peers)
            ASSERT_EQ(peer.Answer(kWaitMs), "ok 0") << "round " << round;
        for (int i = 0; i < kPeers; ++i) {
            EXPECT_EQ(peers[i].CallOk("slot-list"), (Words{"0", "1:1"})) << "round " << round << ", peer " << i;
            Words opened = peers[i].CallOk("p11-open 1");
            ASSERT_EQ(opened.size(), 2u);
            EXPECT_EQ(opened[0], "0") << "round " << round << ", peer " << i;
        }
        // All gone before the next round, whose first process starts afresh.
        for (auto &peer : peers) {
            EXPECT_EQ(peer.Call("exit"), "ok");
            EXPECT_EQ(peer.Wait(), 0);
        }
    }
}

// A transfer that fails while a process attaches the token costs a second
// try, not the token until it is plugged again.
TEST(SlotProcessStartTest, OneTransferErrorDuringTheAttachmentIsTriedAgain)
{
    TokenEmulator emulator;
    const std::string location = emulator.PlugPersonalised("52");
    ASSERT_FALSE(location.empty());
    ASSERT_EQ(emulator.Run({"fault", location, "transfer-error", "1"}), 0);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.CallOk("p11-init"), Words{"0"});
    EXPECT_EQ(peer.CallOk("slot-list"), (Words{"0", "1:1"}));
    Words opened = peer.CallOk("p11-open 1");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "0");
}

} // namespace
