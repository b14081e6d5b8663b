// The emulator's server over its life: "stop" lets go of its lock and
// control socket before it answers, so that a plug right after starts a new
// server; a plug without a location takes one whose state file suits it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/TokenEmulator.h"

namespace {

std::string EmulatorHome() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/varnex/token-emulator"; }

// The line of a location in "list": location, model, state file, count.
std::string ListLine(TokenEmulator &emulator, const std::string &location)
{
    std::string list;
    EXPECT_EQ(emulator.Run({"list"}, &list), 0);
    const size_t at = list.find(location + "\t");
    return at == std::string::npos ? std::string() : list.substr(at, list.find('\n', at) - at);
}

// The default state files of this test's runtime directory are the point
// here, so plugs go straight to the command line.
class EmulatorLifecycleTest : public ::testing::Test {
protected:
    std::string PlugDefault(const std::string &model)
    {
        std::string out;
        if (emulator_.Run({"plug", "--model", model}, &out) != 0)
            return {};
        return out.substr(0, out.find('\n'));
    }
    void TearDown() override
    {
        emulator_.Stop();
        for (const char *location : {"e0000001", "e0000002", "e0000003", "e0000004"})
            std::remove((EmulatorHome() + "/" + location + ".state").c_str());
    }

    TokenEmulator emulator_;
};

TEST_F(EmulatorLifecycleTest, StopLetsGoOfTheLockAndSocketBeforeItAnswers)
{
    const std::string lockPath = EmulatorHome() + "/lock";
    const std::string controlPath = EmulatorHome() + "/control";
    for (int round = 0; round < 25; ++round) {
        static const char *const kModels[] = {"k7", "mass", "hid"};
        const std::string location = std::to_string(31 + round % 3);
        ASSERT_FALSE(emulator_.Plug(kModels[round % 3], location).empty()) << "round " << round;
        ASSERT_EQ(emulator_.Run({"stop"}), 0) << "round " << round;
        // Free the moment stop returns: no new server waits on the old one.
        EXPECT_NE(access(controlPath.c_str(), F_OK), 0) << "round " << round;
        const int lock = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(lock, -1);
        EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "round " << round << ": the old server holds the lock";
        close(lock);
    }
    EXPECT_EQ(emulator_.Run({"list"}), 1) << "no server runs after the last stop";
}

TEST_F(EmulatorLifecycleTest, PlugAfterStopTakesALocationWhoseStateFileSuits)
{
    ASSERT_EQ(PlugDefault("mass"), "e0000001");
    ASSERT_EQ(emulator_.Run({"stop"}), 0);
    // e0000001's state file belongs to a mass token.
    ASSERT_EQ(PlugDefault("hid"), "e0000002");
    ASSERT_EQ(PlugDefault("k7"), "e0000003");
    ASSERT_EQ(emulator_.Run({"stop"}), 0);
    // Each model finds its own card again; a free location comes first.
    EXPECT_EQ(PlugDefault("k7"), "e0000003");
    EXPECT_EQ(PlugDefault("mass"), "e0000001");
    EXPECT_EQ(PlugDefault("hid"), "e0000002");
    EXPECT_EQ(ListLine(emulator_, "e0000003").substr(0, 12), "e0000003\tk7\t");
    EXPECT_EQ(PlugDefault("k7"), "e0000004");
}

} // namespace
