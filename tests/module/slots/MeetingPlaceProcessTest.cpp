// Processes of one user started with different environments (a desktop
// session with its runtime directory, a job from cron or sudo -u without,
// another session with a folder of its own) meet in one folder: they share
// slot events and store changes and never take each other for dead.
#include <dirent.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/MeetingPlaceRecord.h"
#include "support/SpawnedProcess.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;

constexpr int kWaitMs = 10000;

std::string Runtime() { return std::getenv("XDG_RUNTIME_DIR"); }
std::string Uid() { return std::to_string(getuid()); }

// True when the system keeps a private /run/user/<uid> for this user: a
// process without XDG_RUNTIME_DIR then meets there, outside the test's
// own folders.
bool SystemKeepsAUserFolder()
{
    struct stat st {};
    std::string path = "/run/user/" + Uid();
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

std::string MakeDir(const std::string &path, mode_t mode)
{
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    return path;
}

// env(1) arguments of a job without a runtime directory; its temporary
// folder is the test's own, so its fallback stays inside the test.
std::vector<std::string> JobEnvironment()
{
    return {"-u", "XDG_RUNTIME_DIR", "TMPDIR=" + MakeDir(Runtime() + "/tmp", 01777)};
}

std::vector<std::string> OtherSessionEnvironment()
{
    return {"XDG_RUNTIME_DIR=" + MakeDir(Runtime() + "/other-session", 0700)};
}

// The emulator's command line run with an environment changed as env(1)
// arguments say.
int EmulatorIn(const std::vector<std::string> &environment, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(VARNEX_TOKEN_EMULATOR);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

bool StartIn(PeerProcess &peer, const std::vector<std::string> &environment)
{
    return (environment.empty() ? peer.Start() : peer.Start(environment)) && peer.CallOk("p11-init") == Words{"0"};
}

struct Pairing {
    const char *what;
    std::vector<std::string> (*other)();
    bool otherFirst;
};

void PrintTo(const Pairing &p, std::ostream *os) { *os << p.what; }

class MeetingPlaceProcessTest : public ::testing::TestWithParam<Pairing> {
protected:
    Words ListWhen(PeerProcess &peer, const Words &expected) { return CallOkUntil(peer, "slot-list", expected); }

    TokenEmulator emulator_;
    PeerProcess session_, other_;
};

TEST_P(MeetingPlaceProcessTest, ProcessesShareSlotEventsAndStoreChanges)
{
    const Pairing &pairing = GetParam();
    const std::vector<std::string> otherEnvironment = pairing.other();
    if (pairing.otherFirst && otherEnvironment[0] == "-u" && SystemKeepsAUserFolder())
        GTEST_SKIP() << "a job started first would meet in /run/user/" << Uid() << ", outside this test's folders";
    PeerProcess *first = pairing.otherFirst ? &other_ : &session_;
    PeerProcess *second = pairing.otherFirst ? &session_ : &other_;
    ASSERT_TRUE(StartIn(*first, first == &other_ ? otherEnvironment : std::vector<std::string>{}));

    // A token known before the second process starts: its table record must
    // survive that start.
    const std::string state = emulator_.StateFolder() + "/meeting.state";
    ASSERT_FALSE(emulator_.Plug("k7", "11", state).empty());
    ASSERT_EQ(ListWhen(*first, {"0", "1:1"}), (Words{"0", "1:1"}));
    ASSERT_TRUE(StartIn(*second, second == &other_ ? otherEnvironment : std::vector<std::string>{}));
    for (auto *peer : {&session_, &other_})
        EXPECT_EQ(ListWhen(*peer, {"0", "1:1"}), (Words{"0", "1:1"}));

    // Each hears the other's events.
    for (auto *peer : {&session_, &other_})
        EXPECT_EQ(peer->CallOk("slot-wait-ex nb").size(), 4u);
    ASSERT_EQ(other_.CallOk("slot-notify 1 6 0"), Words{});
    EXPECT_EQ(session_.CallOk("slot-wait-ex", kWaitMs), (Words{"0", "1", "6", "0"}));
    ASSERT_EQ(session_.CallOk("slot-notify 1 263 0"), Words{});
    EXPECT_EQ(other_.CallOk("slot-wait-ex", kWaitMs), (Words{"0", "1", "263", "0"}));

    // Token events, from an emulator command run in the other environment.
    ASSERT_EQ(session_.CallOk("store-use 1").size(), 2u);
    ASSERT_EQ(session_.CallOk("store-format"), Words{"0"});
    ASSERT_EQ(EmulatorIn(otherEnvironment, {"unplug", "11"}), 0);
    for (auto *peer : {&session_, &other_})
        EXPECT_EQ(ListWhen(*peer, {"0", "1:0"}), (Words{"0", "1:0"}));
    ASSERT_EQ(EmulatorIn(otherEnvironment, {"plug", "--model", "k7", "--location", "11", "--state", state}), 0);
    for (auto *peer : {&session_, &other_})
        ASSERT_EQ(CallOkUntil(*peer, "store-use 1", {"1", "1"}), (Words{"1", "1"}));

    // Store changes of each reach the other.
    Words fromSession = session_.CallOk("store-create from-session");
    ASSERT_EQ(fromSession.size(), 2u);
    EXPECT_EQ(CallOkUntil(other_, "store-list", {"0", fromSession[1] + "=from-session"}),
              (Words{"0", fromSession[1] + "=from-session"}));
    Words fromOther = other_.CallOk("store-create from-other");
    ASSERT_EQ(fromOther.size(), 2u);
    const Words both = {"0", fromSession[1] + "=from-session", fromOther[1] + "=from-other"};
    EXPECT_EQ(CallOkUntil(session_, "store-list", both), both);

    // A process starting now still finds the slot in the shared table.
    PeerProcess late;
    ASSERT_TRUE(StartIn(late, otherEnvironment));
    EXPECT_EQ(ListWhen(late, {"0", "1:1"}), (Words{"0", "1:1"}));
}

INSTANTIATE_TEST_SUITE_P(Pairings, MeetingPlaceProcessTest,
                         ::testing::Values(Pairing{"JobWithoutRuntimeDirectoryJoinsTheSession", JobEnvironment, false},
                                           Pairing{"SessionJoinsAJobStartedFirst", JobEnvironment, true},
                                           Pairing{"TwoSessionsWithFoldersOfTheirOwn", OtherSessionEnvironment, false}),
                         [](const ::testing::TestParamInfo<Pairing> &param) { return param.param.what; });

// Folders named name + ".XXXXXX" in dir.
std::vector<std::string> FreshFolders(const std::string &dir, const std::string &name)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string leaf = e->d_name;
            if (leaf.size() == name.size() + 7 && leaf.compare(0, name.size() + 1, name + ".") == 0)
                found.push_back(dir + "/" + leaf);
        }
        closedir(d);
    }
    return found;
}

TEST(MeetingPlaceFallbackTest, AFallbackFolderTakenByAnotherUserStillLetsJobsMeet)
{
    if (SystemKeepsAUserFolder())
        GTEST_SKIP() << "jobs without a runtime directory meet in /run/user/" << Uid() << " here";
    const std::vector<std::string> job = JobEnvironment();
    const std::string tmp = Runtime() + "/tmp";
    const std::string planted = tmp + "/varnex-" + Uid();
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    chmod(planted.c_str(), 0777);
    if (chown(planted.c_str(), 4242, 4242) != 0)
        GTEST_SKIP() << "only root can make a folder of another user here";

    PeerProcess a, b;
    ASSERT_TRUE(StartIn(a, job)) << "the first job's calls succeed";
    ASSERT_TRUE(StartIn(b, job));
    EXPECT_EQ(a.CallOk("slot-list"), (Words{"0", "1:0"}));
    const std::vector<std::string> fresh = FreshFolders(tmp, "varnex-" + Uid());
    ASSERT_EQ(fresh.size(), 1u) << "one folder of the module's own, recorded for the second job";
    struct stat st {};
    ASSERT_EQ(lstat(fresh[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << "the planted folder is left alone";

    for (auto *peer : {&a, &b})
        EXPECT_EQ(peer->CallOk("slot-wait-ex nb").size(), 4u);
    ASSERT_EQ(b.CallOk("slot-notify 1 6 0"), Words{});
    EXPECT_EQ(a.CallOk("slot-wait-ex", kWaitMs), (Words{"0", "1", "6", "0"}));
    // The emulator, run in a session, plugs its tokens where the jobs meet.
    TokenEmulator emulator;
    ASSERT_FALSE(emulator.Plug("k7", "21").empty());
    for (auto *peer : {&a, &b})
        EXPECT_EQ(CallOkUntil(*peer, "slot-list", {"0", "1:1"}), (Words{"0", "1:1"}));
}

TEST(MeetingPlaceRecordReaderTest, TheEmulatorReadsTheRecordOnlyUnderItsLock)
{
    // A module process caught writing the record: the lock is held and only
    // the start of the path is there, which names a private folder too.
    const std::string folder = MakeDir(Runtime() + "/varnex", 0700);
    MeetingPlaceRecord record;
    ASSERT_EQ(record.Open(), 0u);
    ASSERT_EQ(record.Mutex().Lock(), 0u);
    ASSERT_TRUE(record.WriteLocked(Runtime()));

    std::atomic<bool> done{false};
    std::string location;
    TokenEmulator emulator;
    std::thread plug([&] {
        location = emulator.Plug("k7", "41");
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int waiting = 0;
    while (!done && waiting == 0 && std::chrono::steady_clock::now() < deadline) {
        waiting = semctl(static_cast<int>(record.Mutex().Id()), 0, GETZCNT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(waiting, 0) << "the emulator waits for the record's lock (within 10 s)";
    ASSERT_TRUE(record.WriteLocked(folder));
    record.Mutex().Unlock();
    plug.join();
    ASSERT_FALSE(location.empty());
    struct stat st {};
    EXPECT_NE(lstat((Runtime() + "/usb").c_str(), &st), 0) << "nothing plugged beside the half-written folder";
    EXPECT_EQ(lstat((folder + "/usb/" + location).c_str(), &st), 0) << "the token is plugged where the record says";
}

} // namespace
