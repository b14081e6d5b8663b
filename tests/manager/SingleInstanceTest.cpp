// Two manager processes of one user: the second brings the first's window
// back and ends with status 0.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/SpawnedProcess.h"

namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        char pattern[] = "/tmp/keystead-instance.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        script_ = dir_ + "/script";
        std::ofstream(script_) << "token 1 A\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::vector<std::string> Argv() const
    {
        return {MANAGER_INSTANCE_PROBE, FAKE_P11_PATH, script_, dir_ + "/instance"};
    }
    std::string Next(SpawnedProcess &process)
    {
        std::string line;
        return process.ReadLine(&line, 60s) ? line : "<none>";
    }

    std::string dir_, script_;
};

TEST_F(SingleInstanceTest, SecondStartRaisesTheFirstAndEnds)
{
    SpawnedProcess first;
    ASSERT_TRUE(first.Start(Argv()));
    ASSERT_EQ(Next(first), "shown");
    ASSERT_EQ(Next(first), "hidden");

    SpawnedProcess second;
    ASSERT_TRUE(second.Start(Argv()));
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(Next(first), "shown");

    // A third start finds the first still there.
    SpawnedProcess third;
    ASSERT_TRUE(third.Start(Argv()));
    EXPECT_EQ(third.Wait(), 0);
    first.Kill();
    first.Wait();

    // With the first gone, the next start is the running manager.
    SpawnedProcess next;
    ASSERT_TRUE(next.Start(Argv()));
    EXPECT_EQ(Next(next), "shown");
    next.Kill();
    next.Wait();
}

// A directory that is not ours alone (open to others, or a link planted in
// its place) holds no lock and no socket of ours: the manager still comes up.
TEST_F(SingleInstanceTest, ADirectoryNotOursAloneLeavesTheManagerRunning)
{
    const std::string instance = dir_ + "/instance";
    const std::string target = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    for (bool link : {false, true}) {
        std::filesystem::remove_all(instance);
        if (link) {
            ASSERT_EQ(symlink(target.c_str(), instance.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(instance.c_str(), 0700), 0);
            ASSERT_EQ(chmod(instance.c_str(), 0777), 0);
        }
        SpawnedProcess manager;
        ASSERT_TRUE(manager.Start(Argv()));
        EXPECT_EQ(Next(manager), "shown") << (link ? "link" : "open directory");
        manager.Kill();
        manager.Wait();
    }
}

} // namespace
