// One process on the machine watches the bus; when it is killed another
// takes over and numbers the devices as its predecessor did.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "MonitorTestSupport.h"
#include "support/TokenEmulator.h"

namespace {

class MonitorProcessTest : public ::testing::TestWithParam<int> {
protected:
    // The watcher's next event, mirrored into every other live peer, as the
    // notification channel does between processes.
    std::string NextEventMirrored(size_t watcher)
    {
        std::string event;
        if (!peers_[watcher]->NextEvent(&event))
            return "<no event>";
        for (size_t i = 0; i < peers_.size(); ++i)
            if (i != watcher && peers_[i])
                peers_[i]->Mirror(event);
        return event;
    }

    TokenEmulator emulator_;
    std::vector<std::unique_ptr<MonitorPeer>> peers_;
};

TEST_P(MonitorProcessTest, OnlyOneWatchesAndATakeOverKeepsTheNumbering)
{
    const int count = GetParam();
    ASSERT_EQ(emulator_.Plug("k7", "a1"), "000000a1");
    for (int i = 0; i < count; ++i) {
        peers_.push_back(std::make_unique<MonitorPeer>());
        ASSERT_TRUE(peers_.back()->Start());
        if (i == 0) {
            EXPECT_EQ(NextEventMirrored(0), "E 1 1 4 000000a1");
        }
    }

    // Numbering that a fresh scan (mass storage first) would not repeat.
    ASSERT_EQ(emulator_.Plug("mass", "b2"), "000000b2");
    EXPECT_EQ(NextEventMirrored(0), "E 1 2 35 000000b2");
    ASSERT_TRUE(emulator_.Unplug("a1"));
    EXPECT_EQ(NextEventMirrored(0), "E 2 1 0 000000a1");
    ASSERT_EQ(emulator_.Plug("hid", "c3"), "000000c3");
    EXPECT_EQ(NextEventMirrored(0), "E 1 1 34 000000c3");

    for (int i = 0; i < count; ++i)
        EXPECT_EQ(peers_[i]->IsWatching(), i == 0) << "peer " << i;
    const std::string table = peers_[0]->Command("T", "T");
    EXPECT_EQ(table, "T 1:34:32:000000c3 2:35:32:000000b2");

    peers_[0]->Process().Kill(SIGKILL);
    peers_[0]->Process().Wait();
    peers_[0].reset();

    // One of the others takes over, within a few seconds.
    size_t watcher = 0;
    for (int attempt = 0; attempt < 100 && watcher == 0; ++attempt) {
        for (int i = 1; i < count; ++i)
            if (peers_[i]->IsWatching()) {
                EXPECT_EQ(watcher, 0u) << "two watchers";
                watcher = static_cast<size_t>(i);
            }
        if (watcher == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(watcher, 0u);
    for (int i = 1; i < count; ++i)
        EXPECT_EQ(peers_[i]->Command("T", "T"), table) << "peer " << i;

    // The tokens still plugged in are known: no event. A new one takes the
    // lowest number that has no record.
    ASSERT_EQ(emulator_.Plug("k7", "d4"), "000000d4");
    EXPECT_EQ(NextEventMirrored(watcher), "E 1 3 4 000000d4");
    for (int i = 1; i < count; ++i) {
        EXPECT_EQ(peers_[i]->IsWatching(), static_cast<size_t>(i) == watcher);
        EXPECT_EQ(peers_[i]->Command("T", "T"), "T 1:34:32:000000c3 2:35:32:000000b2 3:4:32:000000d4");
    }
    // Only now stop them: once the watcher stops, another takes over.
    for (int i = 1; i < count; ++i)
        EXPECT_EQ(peers_[i]->Command("Q", "Q"), "Q");
}

INSTANTIATE_TEST_SUITE_P(Peers, MonitorProcessTest, ::testing::Values(2, 3));

} // namespace
