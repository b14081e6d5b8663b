// The slot lock under contention from two processes of two threads each:
// everyone finishes their rounds, and the slot never has two holders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;

// A zeroed word that both peers map: the id of the slot's current holder.
std::string MakeSharedWord()
{
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/slot-holder-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    bool sized = ftruncate(fd, 4096) == 0;
    close(fd);
    return sized ? path : std::string();
}

TEST(SlotFairness, EveryThreadOfEveryProcessFinishesItsRoundsAloneInTheSlot)
{
    const std::string word = MakeSharedWord();
    ASSERT_FALSE(word.empty());
    PeerProcess peers[2];
    for (auto &peer : peers) {
        ASSERT_TRUE(peer.Start());
        ASSERT_EQ(peer.CallOk("p11-init"), Words{"0"});
    }
    constexpr int kRounds = 2000;
    for (int tag = 0; tag < 2; ++tag)
        ASSERT_TRUE(peers[tag].Post("slot-rounds 1 " + std::to_string(kRounds) + " 2 " + word + " " +
                                    std::to_string(tag + 1)));
    // Rounds done by both threads, and not one holder that met another.
    const Words expected{"ok", "0", std::to_string(2 * kRounds), "0"};
    for (auto &peer : peers)
        EXPECT_EQ(SplitWords(peer.Answer(240000)), expected);
    unlink(word.c_str());
}

} // namespace
