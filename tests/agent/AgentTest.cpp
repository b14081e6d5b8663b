// The insertion agent against the scripted fake module, with a stub manager
// that records each start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AgentMain.h"
#include "FakeModuleHandle.h"
#include "Monitor.h"
#include "StubManagerStarts.h"
#include "support/SpawnedProcess.h"

namespace {

// Gives each test its own directory, named by process id and test name, with a manager path in it
// that links to the stub. Tests running side by side therefore do not share a manager path.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::string(VARNEX_TEST_BINARY_DIR) + "/agent-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A run that was cut short may have left the directory behind, and symlink fails on a name
        // that exists.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        manager_ = dir_ + "/Keystead";
        ASSERT_EQ(symlink(STUB_MANAGER, manager_.c_str()), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    unsigned Starts() { return StubManagerStarts(manager_); }
    bool StartsReach(unsigned n) { return StubManagerStartsReach(manager_, n); }

    FakeModuleHandle fake_;
    std::string dir_, manager_;
};

// Slot 1 is reported twice and slot 2 once, so three launches are due: a repeated event for the
// same slot counts as a new insertion.
TEST_F(AgentTest, BankingStateWordsStartTheManagerOncePerInsertion)
{
    fake_.Exec("token 1 A");
    fake_.Exec("stateword 1 03800000");
    fake_.Exec("token 2 B");
    fake_.Exec("stateword 2 00140000");
    fake_.Exec("event 1 1");
    fake_.Exec("event 2 1");
    fake_.Exec("event 1 1");
    // Makes the wait fail once the scripted events are used up, which lets startMonitor return so
    // that the counts can be checked.
    fake_.Exec("eventsend 190");
    Monitor monitor(FAKE_P11_PATH, manager_);
    monitor.init();
    monitor.startMonitor();
    // launches() is the monitor's own count; StartsReach checks it against the starts the stub
    // recorded.
    EXPECT_EQ(monitor.launches(), 3u);
    EXPECT_TRUE(StartsReach(3));
    EXPECT_EQ(fake_.Count("C_Finalize"), 0u);
}

TEST_F(AgentTest, OtherWordsRemovalsAndFailingCallsStartNothing)
{
    fake_.Exec("token 1 A");
    fake_.Exec("stateword 1 01020304");
    fake_.Exec("slot 2");  // a removal: no token in the slot
    fake_.Exec("event 1 1");
    fake_.Exec("event 2 2");
    fake_.Exec("eventsend 190");
    Monitor monitor(FAKE_P11_PATH, manager_);
    monitor.init();
    monitor.startMonitor();
    EXPECT_EQ(monitor.launches(), 0u);

    // Each round uses a state word that starts the manager in the test above, so a count of zero
    // comes from the failing call alone.
    for (const char *failing : {"rv E_GetTokenStateWord 30", "rv C_GetSlotInfo 5"}) {
        fake_.Exec("clear");
        fake_.Exec("token 1 A");
        fake_.Exec("stateword 1 03800000");
        fake_.Exec(failing);
        fake_.Exec("event 1 1");
        fake_.Exec("eventsend 190");
        Monitor again(FAKE_P11_PATH, manager_);
        again.init();
        again.startMonitor();
        EXPECT_EQ(again.launches(), 0u) << failing;
    }
    // All three monitors were given the same manager path, so one check at the end covers them
    // together.
    EXPECT_EQ(Starts(), 0u);
}

TEST_F(AgentTest, EndsWithStatusZeroWithoutAModuleOrWhenTheWaitFails)
{
    // Run as a separate program, so that the exit status and the whole output are what a caller of
    // the agent would see.
    std::string output;
    EXPECT_EQ(RunProgram({AGENT_PROBE, "/nonexistent/libvarnex.so", manager_}, &output), 0);
    EXPECT_EQ(output, "Monitor, start!\n");

    std::vector<std::string> lines;
    fake_.Exec("eventsend 190");
    EXPECT_EQ(RunAgent(FAKE_P11_PATH, manager_, [&](const char *line) { lines.push_back(line); }), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"Monitor, start!"});
    // A single wait call shows that the agent stops at the first failure and does not retry.
    EXPECT_EQ(fake_.Count("C_WaitForSlotEvent"), 1u);
}

} // namespace
