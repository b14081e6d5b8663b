#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ipc/MeetingPlaceRecord.h"
#include "ipc/RuntimeDirectory.h"

namespace {

// What the record says, read under its lock.
std::string Recorded(MeetingPlaceRecord &record)
{
    if (record.Mutex().Lock() != 0)
        return "(not locked)";
    std::string path = record.ReadLocked();
    record.Mutex().Unlock();
    return path;
}

// Forgets the recorded meeting folder, as on a machine where no process has
// chosen one yet.
void ClearRecord()
{
    MeetingPlaceRecord record;
    ASSERT_EQ(record.Open(), 0u);
    ASSERT_EQ(record.Mutex().Lock(), 0u);
    record.WriteLocked("");
    record.Mutex().Unlock();
}

// Runs isolated: the machine-wide record of the meeting folder is this
// test's own. Each case starts with no folder recorded and a runtime
// directory of its own (a fresh folder in the isolated one), and leaves
// neither behind.
class RuntimeDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(runtime, nullptr);
        isolatedRuntime_ = runtime;
        std::string pattern = isolatedRuntime_ + "/case.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        root_ = pattern;
        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", root_.c_str(), 1), 0);
        ASSERT_NO_FATAL_FAILURE(ClearRecord());
        tmp_ = MakeDir("tmp", 01777);
        userRoot_ = MakeDir("run-user", 0755);
    }

    void TearDown() override
    {
        if (!isolatedRuntime_.empty())
            setenv("XDG_RUNTIME_DIR", isolatedRuntime_.c_str(), 1);
        ClearRecord();
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }

    std::string MakeDir(const std::string &leaf, mode_t mode)
    {
        std::string path = root_ + "/" + leaf;
        EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
        chmod(path.c_str(), mode);
        return path;
    }

    std::string Uid() const { return std::to_string(getuid()); }

    std::string isolatedRuntime_;
    std::string root_;
    std::string tmp_;
    std::string userRoot_;
};

int Mode(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(RuntimeDirectoryTest, UsesThePrivateRuntimeDirectory)
{
    std::string path;
    ASSERT_EQ(RuntimeDirectory::Get(&path), 0u);
    EXPECT_EQ(path, root_ + "/varnex");
    EXPECT_EQ(Mode(path), 0700);
    // Created 0700 whatever the file-creation mask.
    rmdir(path.c_str());
    mode_t old = umask(0777);
    EXPECT_EQ(RuntimeDirectory::Get(&path), 0u);
    umask(old);
    EXPECT_EQ(Mode(path), 0700);
}

TEST_F(RuntimeDirectoryTest, TakesTheFirstPrivateFolderOfTheEnvironment)
{
    const std::string open = MakeDir("shared", 0755);
    const std::string xdg = MakeDir("session", 0700);
    const std::string systemKept = userRoot_ + "/" + Uid();
    const std::string fallback = tmp_ + "/varnex-" + Uid();
    struct Case {
        const char *xdg;
        bool systemFolder; // the system keeps userRoot/<uid> for the user
        std::string expected;
    } cases[] = {
        {xdg.c_str(), true, xdg + "/varnex"},
        {nullptr, true, systemKept + "/varnex"},
        {open.c_str(), true, systemKept + "/varnex"},
        {"relative/dir", true, systemKept + "/varnex"},
        {nullptr, false, fallback},
        {open.c_str(), false, fallback},
    };
    for (const Case &c : cases) {
        rmdir((systemKept + "/varnex").c_str());
        rmdir(systemKept.c_str());
        if (c.systemFolder) {
            ASSERT_EQ(mkdir(systemKept.c_str(), 0700), 0);
        }
        std::string path;
        ASSERT_EQ(RuntimeDirectory::Resolve(c.xdg, userRoot_, tmp_, &path), 0u) << (c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(path, c.expected) << (c.xdg ? c.xdg : "(unset)") << " system folder " << c.systemFolder;
        EXPECT_EQ(Mode(path), 0700);
    }
    // A folder kept for the user but open to others is passed over.
    ASSERT_EQ(mkdir(systemKept.c_str(), 0700), 0);
    ASSERT_EQ(chmod(systemKept.c_str(), 0755), 0);
    std::string path;
    ASSERT_EQ(RuntimeDirectory::Resolve(nullptr, userRoot_, tmp_, &path), 0u);
    EXPECT_EQ(path, fallback);
}

TEST_F(RuntimeDirectoryTest, AFallbackTakenByOthersGivesAFreshFolderOfItsOwn)
{
    const std::string fallback = tmp_ + "/varnex-" + Uid();
    const std::string target = MakeDir("elsewhere", 0700);
    const auto link = [&] { return symlink(target.c_str(), fallback.c_str()) == 0; };
    const auto openToAll = [&] { return mkdir(fallback.c_str(), 0777) == 0 && chmod(fallback.c_str(), 0777) == 0; };
    const auto otherOwner = [&] { return mkdir(fallback.c_str(), 0700) == 0 && chown(fallback.c_str(), 4242, 4242) == 0; };
    for (const auto &[what, plant] : {std::pair<const char *, std::function<bool()>>{"a link", link},
                                      {"open to all", openToAll},
                                      {"another user's", otherOwner}}) {
        if (!plant()) {
            EXPECT_EQ(std::string(what), "another user's") << "could not plant " << what;
            rmdir(fallback.c_str());
            continue; // only root gives a folder away
        }
        std::string first, second;
        ASSERT_EQ(RuntimeDirectory::Resolve(nullptr, userRoot_, tmp_, &first), 0u) << what;
        EXPECT_EQ(first.rfind(fallback + ".", 0), 0u) << what << ": " << first;
        EXPECT_EQ(Mode(first), 0700) << what;
        ASSERT_EQ(RuntimeDirectory::Resolve(nullptr, userRoot_, tmp_, &second), 0u);
        EXPECT_NE(second, first) << "each fresh folder is new";
        if (unlink(fallback.c_str()) != 0)
            rmdir(fallback.c_str());
    }
}

TEST_F(RuntimeDirectoryTest, TheTemporaryFolderIsOneOthersCannotRenameIn)
{
    // Where others may rename or remove what this user makes, the fallback
    // could be swapped for a link to their own folder between check and use.
    const std::string sticky = MakeDir("sticky", 01777);
    const std::string own = MakeDir("own", 0700);
    const std::string ownWithSlash = own + "/";
    const std::string openToAll = MakeDir("open", 0777);
    const std::string groupWritable = MakeDir("group", 0770);
    const std::string othersOwn = MakeDir("theirs", 0755);
    const bool gaveAway = chown(othersOwn.c_str(), 4242, 4242) == 0;
    const std::string file = root_ + "/file";
    ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
    struct Case {
        const char *tmpdir;
        std::string expected;
    } cases[] = {
        {nullptr, "/tmp"},
        {sticky.c_str(), sticky},
        {ownWithSlash.c_str(), own},
        {openToAll.c_str(), "/tmp"},
        {groupWritable.c_str(), "/tmp"},
        {gaveAway ? othersOwn.c_str() : nullptr, "/tmp"},
        {file.c_str(), "/tmp"},
        {"relative", "/tmp"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RuntimeDirectory::TemporaryRoot(c.tmpdir), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
}

TEST_F(RuntimeDirectoryTest, TheRecordedFolderWinsOverTheEnvironmentWhileItIsPrivate)
{
    std::string first;
    ASSERT_EQ(RuntimeDirectory::Get(&first), 0u);
    EXPECT_EQ(first, root_ + "/varnex");

    // Another environment finds the recorded folder.
    const std::string other = MakeDir("other-session", 0700);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", other.c_str(), 1), 0);
    std::string path;
    ASSERT_EQ(RuntimeDirectory::Get(&path), 0u);
    EXPECT_EQ(path, first);
    ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
    ASSERT_EQ(RuntimeDirectory::Get(&path), 0u);
    EXPECT_EQ(path, first);

    // Checked on each use: a recorded folder that became a link or open to
    // others is never used; the next choice is recorded instead.
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", other.c_str(), 1), 0);
    ASSERT_EQ(rmdir(first.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), first.c_str()), 0);
    ASSERT_EQ(RuntimeDirectory::Get(&path), 0u);
    EXPECT_EQ(path, other + "/varnex");
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", root_.c_str(), 1), 0);
    ASSERT_EQ(RuntimeDirectory::Get(&path), 0u);
    EXPECT_EQ(path, other + "/varnex") << "the new choice is the recorded one now";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    unlink(first.c_str());
    ASSERT_EQ(RuntimeDirectory::Get(&path), 0u);
    EXPECT_EQ(path, root_ + "/varnex");
}

TEST(MeetingPlaceRecordTest, AProcessKilledWhileWritingLeavesNoPartOfAPath)
{
    // Long paths, so that a kill often lands in the middle of a write; a
    // path cut short may well name a private folder (the runtime directory
    // is the start of its meeting folder).
    const std::string first = "/" + std::string(MeetingPlaceRecord::kSize - 100, 'a');
    const std::string second = "/" + std::string(MeetingPlaceRecord::kSize - 100, 'b');
    MeetingPlaceRecord record;
    ASSERT_EQ(record.Open(), 0u);
    std::minstd_rand random(12345);
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t writer = fork();
        ASSERT_NE(writer, -1);
        if (writer == 0) {
            // Holds the lock and writes until killed, as a process that
            // records the folder again and again would.
            MeetingPlaceRecord own;
            if (own.Open() != 0 || own.Mutex().Lock() != 0)
                _exit(1);
            own.WriteLocked(first);
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            for (bool flip = false;; flip = !flip)
                own.WriteLocked(flip ? first : second);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer started";
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ran until killed";
        const std::string left = Recorded(record);
        ASSERT_TRUE(left.empty() || left == first || left == second)
            << "round " << round << ": a record of " << left.size() << " bytes was left";
        ASSERT_EQ(record.Mutex().Lock(), 0u);
        record.WriteLocked("");
        record.Mutex().Unlock();
    }
}

} // namespace
