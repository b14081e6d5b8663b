// The insertion agent on the real module, with tokens played by the
// emulator and a stand-in manager that records each start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "StubManagerStarts.h"
#include "support/SpawnedProcess.h"
#include "support/TokenEmulator.h"

namespace {

using namespace std::chrono_literals;

class AgentModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::string(VARNEX_TEST_BINARY_DIR) + "/agent-module-test-" + std::to_string(getpid());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        manager_ = dir_ + "/Keystead";
        ASSERT_EQ(symlink(STUB_MANAGER, manager_.c_str()), 0);
    }
    void TearDown() override
    {
        agent_.Kill();
        agent_.Wait();
        std::filesystem::remove_all(dir_);
    }
    unsigned Starts() { return StubManagerStarts(manager_); }
    bool StartsReach(unsigned n) { return StubManagerStartsReach(manager_, n); }

    TokenEmulator emulator_;
    SpawnedProcess agent_;
    std::string dir_, manager_;
};

// Every model answers a state word that marks a recognised token (the
// first model's store need not be readable), so each plug starts the
// manager once, a token present when the agent starts included.
TEST_F(AgentModuleTest, EveryPlugOfATokenStartsTheManagerOnceAndPullsNone)
{
    ASSERT_FALSE(emulator_.PlugPersonalised("a0").empty());
    ASSERT_TRUE(agent_.Start({AGENT_PROBE, VARNEX_MODULE_PATH, manager_}));
    std::string line;
    ASSERT_TRUE(agent_.ReadLine(&line, 60s));
    EXPECT_EQ(line, "Monitor, start!");
    ASSERT_TRUE(StartsReach(1));

    unsigned starts = 1;
    for (const auto &[model, location] : {std::pair{"k7", "b1"}, {"mass", "c2"}, {"hid", "d3"}}) {
        ASSERT_FALSE(emulator_.Plug(model, location).empty()) << model;
        EXPECT_TRUE(StartsReach(++starts)) << model;
    }
    // Banking tokens as the bank hands them out, with their store.
    for (const auto &[model, location] : {std::pair{"mass", "c4"}, {"hid", "d5"}}) {
        ASSERT_FALSE(emulator_.Plug(model, location, {}, {"--personalised", "--label", "Bank"}).empty()) << model;
        EXPECT_TRUE(StartsReach(++starts)) << model;
    }

    // Pulls start nothing: the next plug's start is the only one after them.
    ASSERT_TRUE(emulator_.Unplug("d3"));
    ASSERT_TRUE(emulator_.Unplug("a0"));
    ASSERT_TRUE(emulator_.Unplug("b1"));
    ASSERT_FALSE(emulator_.PlugPersonalised("a0").empty());
    EXPECT_TRUE(StartsReach(++starts));
}

} // namespace
