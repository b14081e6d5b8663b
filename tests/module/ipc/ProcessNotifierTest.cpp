/*
 * Checks a message channel between processes of one user, made of a shared table of registered
 * process ids, a semaphore set and one FIFO for each registered process. Some tests use the
 * notifier in the test process itself; others send text commands to peer programs, which Member
 * takes through open, count, start and listen in that order. PlantedTable writes straight into the
 * shared table to set up entries that normal calls would not leave. All tests share one channel
 * name, so a test that expects nobody alive relies on earlier ones having left no running process
 * registered.
 */
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IpcNames.h"
#include "ipc/ProcessIdentity.h"
#include "ipc/ProcessNotifier.h"
#include "ipc/RuntimeDirectory.h"
#include "support/IpcModes.h"
#include "support/peer/PeerProcess.h"
#include "support/peer/PeerProtocol.h"

namespace {

using Words = std::vector<std::string>;

// Peers are given this suffix and the test expands it through Channel(), so both sides must arrive
// at the same object names.
const std::string kSuffix = "_process_notify";

std::string Channel() { return IpcObjectName(kSuffix); }

// Mode bits of a path (not followed), -1 when absent.
int PathMode(const std::string &path)
{
    // The mask drops the file type and keeps the permission bits: a FIFO's 010600 becomes 0600.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A peer on the channel: open, registered and listening.
struct Member {
    PeerProcess peer;
    std::string pid;

    // Returns the live count this member saw before registering. The
    // environment changes are env(1) arguments.
    std::string Join(long long delayMs = 0, const std::vector<std::string> &environment = {})
    {
        // Failures come back as words such as "open-failed", which equal no count, so the caller's
        // comparison shows which step went wrong.
        if (!(environment.empty() ? peer.Start() : peer.Start(environment)))
            return "no-peer";
        pid = std::to_string(peer.Pid());
        if (peer.CallOk("notify-open " + kSuffix) != Words{"0"})
            return "open-failed";
        // Asked before notify-start, so the peer does not count itself: the first member gets 0
        // and the second 1. The answer holds the result code and then the count.
        Words live = peer.CallOk("notify-countlive");
        if (live.size() != 2 || live[0] != "0")
            return "countlive-failed";
        if (peer.CallOk("notify-start") != Words{"0"} ||
            peer.CallOk("notify-listen " + std::to_string(delayMs)) != Words{"0"})
            return "start-failed";
        return live[1];
    }

    // Waits for count messages and hands them over.
    Words Messages(size_t count)
    {
        // The call may take longer (30000) than the peer's own wait (20000), so a peer that waits
        // in vain still answers, and the messages come back short.
        peer.CallOk("notify-wait " + std::to_string(count) + " 20000", 30000);
        Words words = peer.CallOk("notify-messages");
        // The first word is not a message. An empty answer is passed on as it is, since erasing
        // from an empty vector is undefined.
        if (!words.empty())
            words.erase(words.begin());
        return words;
    }

    // An empty answer makes at(0) throw, which fails the test at once.
    std::string Fifo() { return peer.CallOk("notify-fifo").at(0); }
    std::string Folder()
    {
        std::string fifo = Fifo();
        return fifo.substr(0, fifo.rfind('/'));
    }
};

// The channel's table, attached by this test to plant entries in it.
class PlantedTable {
public:
    explicit PlantedTable(const std::string &channel)
    {
        // Size 0 and no flags find an existing segment and never create one, so the channel must
        // be open already. Without it the pointer stays null and IsAttached is false.
        int id = shmget(MakeIpcKey(channel + "_shm"), 0, 0);
        if (id >= 0)
            table_ = static_cast<uint8_t *>(shmat(id, nullptr, 0));
    }
    ~PlantedTable()
    {
        if (IsAttached())
            shmdt(table_);
    }
    PlantedTable(const PlantedTable &) = delete;
    PlantedTable &operator=(const PlantedTable &) = delete;

    // shmat reports failure as -1, not as null, so both values mean there is no table.
    bool IsAttached() const { return table_ != nullptr && table_ != reinterpret_cast<uint8_t *>(-1); }

    // Appends an id and its stamp at the same index of two parallel arrays. With a count of 2 both
    // go 8 bytes past the start of their array, and the count becomes 3. It takes no lock and
    // checks no limit, so the caller must leave room and let no other process change the table
    // meanwhile.
    void Add(pid_t pid, uint32_t stamp)
    {
        uint32_t count = 0;
        std::memcpy(&count, table_ + ProcessNotifier::kCountOffset, 4);
        std::memcpy(table_ + ProcessNotifier::kEntriesOffset + 4 * count, &pid, 4);
        std::memcpy(table_ + ProcessNotifier::kStampsOffset + 4 * count, &stamp, 4);
        ++count;
        std::memcpy(table_ + ProcessNotifier::kCountOffset, &count, 4);
    }

    // Removes entry index (from 1) as a module that keeps no stamps would,
    // or one killed half way: the later ids move down, their stamps stay.
    void RemoveIdOnly(uint32_t index)
    {
        uint32_t count = 0;
        std::memcpy(&count, table_ + ProcessNotifier::kCountOffset, 4);
        // With 3 entries and index 1, 8 bytes move down: the second and third ids take the first
        // two places. The index must lie between 1 and the count, because the subtraction below is
        // unsigned.
        uint8_t *entry = table_ + ProcessNotifier::kEntriesOffset + 4 * (index - 1);
        std::memmove(entry, entry + 4, 4 * (count - index));
        --count;
        std::memcpy(table_ + ProcessNotifier::kCountOffset, &count, 4);
    }

private:
    uint8_t *table_ = nullptr;
};

TEST(ProcessNotifierTest, OneProcessOpensStartsAndClosesTheChannel)
{
    ProcessNotifier notifier;
    ASSERT_EQ(notifier.Open(Channel().c_str()), 0u);
    EXPECT_EQ(ShmMode(Channel() + "_shm"), 0600);
    EXPECT_EQ(SemMode(Channel() + "_mtx"), 0600);
    uint32_t live = 99;
    ASSERT_EQ(notifier.CountLive(&live), 0u);
    EXPECT_EQ(live, 0u);

    ASSERT_EQ(notifier.Start(), 0u);
    // A second Start is refused with 1 and adds no second entry.
    EXPECT_EQ(notifier.Start(), 1u);
    EXPECT_EQ(notifier.GetCount(), 1u);
    std::string fifo = notifier.FifoPath(getpid());
    std::string directory;
    ASSERT_EQ(RuntimeDirectory::Get(&directory), 0u);
    // A search allowed to match only at position 0 tests for a prefix: the FIFO lies inside the
    // runtime directory.
    EXPECT_EQ(fifo.rfind(directory + "/", 0), 0u);
    EXPECT_EQ(PathMode(directory), 0700);
    EXPECT_EQ(PathMode(fifo), 0600);

    // One byte more than the largest message, so that the refused size of 2049 still describes
    // real memory.
    char payload[2049] = {};
    EXPECT_EQ(notifier.Send(getpid(), payload, 10), 3u);
    EXPECT_EQ(notifier.Send(0, payload, 0), 3u);
    EXPECT_EQ(notifier.Send(0, payload, 2049), 3u);
    EXPECT_EQ(notifier.Send(0, nullptr, 10), 3u);
    // Target 0 is a broadcast; with nobody else registered it succeeds without a receiver.
    EXPECT_EQ(notifier.Send(0, payload, 2048), 0u);

    // An id that is not in the table is no error and changes nothing, while 0 below takes out the
    // caller's own entry and its FIFO.
    EXPECT_EQ(notifier.Unregister(12345), 0u);
    EXPECT_EQ(notifier.GetCount(), 1u);
    EXPECT_EQ(notifier.Unregister(0), 0u);
    EXPECT_EQ(notifier.GetCount(), 0u);
    EXPECT_EQ(PathMode(fifo), -1);
    EXPECT_EQ(notifier.Close(), 0u);
    EXPECT_EQ(ShmMode(Channel() + "_shm"), -1);
    EXPECT_EQ(SemMode(Channel() + "_mtx"), -1);
}

TEST(ProcessNotifierTest, AFullTableRefusesStart)
{
    ProcessNotifier notifier;
    ASSERT_EQ(notifier.Open(Channel().c_str()), 0u);
    int id = shmget(MakeIpcKey(Channel() + "_shm"), 0, 0);
    ASSERT_GE(id, 0);
    auto *table = static_cast<uint8_t *>(shmat(id, nullptr, 0));
    ASSERT_NE(table, reinterpret_cast<uint8_t *>(-1));
    const uint32_t full = 500;
    // Only the count is forged and no ids are filled in. The refused Start must leave that count
    // at 500 and no FIFO behind.
    std::memcpy(table + 2048, &full, 4);
    EXPECT_EQ(notifier.Start(), 6u);
    EXPECT_FALSE(notifier.IsRegistered());
    EXPECT_EQ(notifier.GetCount(), 500u);
    EXPECT_EQ(PathMode(notifier.FifoPath(getpid())), -1);
    shmdt(table);
}

TEST(ProcessNotifierTest, TwoProcessesRegisterAndTalk)
{
    Member a, b;
    ASSERT_EQ(a.Join(), "0") << "the first process finds nobody alive";
    ASSERT_EQ(b.Join(), "1");
    EXPECT_EQ(a.peer.CallOk("notify-count"), Words{"2"});

    // Every object of the channel is owner-only.
    EXPECT_EQ(ShmMode(Channel() + "_shm"), 0600);
    EXPECT_EQ(SemMode(Channel() + "_mtx"), 0600);
    EXPECT_EQ(PathMode(a.Fifo()), 0600);
    EXPECT_EQ(PathMode(b.Fifo()), 0600);
    std::string directory = a.Fifo().substr(0, a.Fifo().rfind('/'));
    EXPECT_EQ(PathMode(directory), 0700);

    EXPECT_EQ(a.peer.CallOk("notify-send " + b.pid + " hello"), Words{"0"});
    // Messages are reported as their length, a slash and a digest, which for a short text is the
    // text itself.
    EXPECT_EQ(b.Messages(1), Words{"5/hello"});
    EXPECT_EQ(b.peer.CallOk("notify-send-size " + a.pid + " 2048"), Words{"0"});
    std::string full = PeerBurstPayload(0, 2048);
    EXPECT_EQ(a.Messages(1), Words{PeerDigest(full)});
    EXPECT_EQ(a.peer.CallOk("notify-send-size " + b.pid + " 2049"), Words{"3"});
    EXPECT_EQ(a.peer.CallOk("notify-send " + a.pid + " self"), Words{"3"});

    // A broadcast reaches the other process, never the sender.
    EXPECT_EQ(a.peer.CallOk("notify-send 0 everyone"), Words{"0"});
    EXPECT_EQ(b.Messages(1), Words{"8/everyone"});
    // Nothing may arrive within the wait, so the number of messages reported is 0.
    EXPECT_EQ(a.peer.CallOk("notify-wait 1 300"), Words{"0"});

    // Closing while another process is registered leaves the channel.
    std::string bFifo = b.Fifo();
    EXPECT_EQ(b.peer.CallOk("notify-close"), Words{"0"});
    EXPECT_EQ(PathMode(bFifo), -1);
    EXPECT_EQ(SemMode(Channel() + "_mtx"), 0600);
    EXPECT_EQ(a.peer.CallOk("notify-count"), Words{"1"});
    // The last one removes it.
    EXPECT_EQ(a.peer.CallOk("notify-close"), Words{"0"});
    EXPECT_EQ(ShmMode(Channel() + "_shm"), -1);
    EXPECT_EQ(SemMode(Channel() + "_mtx"), -1);
}

TEST(ProcessNotifierTest, BurstsFromTwoSendersArriveWholeAndInOrder)
{
    Member a, b, c;
    ASSERT_EQ(a.Join(), "0");
    ASSERT_EQ(b.Join(2), "1"); // a slow receiver: its FIFO fills up
    ASSERT_EQ(c.Join(), "2");

    constexpr int kBig = 150, kSmall = 100;
    // Post returns without waiting for the answer, so both bursts run at once; CallOk would run
    // them one after the other. The broadcast brings b 150 * 2048 = 307200 bytes, far more than
    // the 64 KiB a Linux pipe holds by default, so the sender meets a full FIFO.
    ASSERT_TRUE(a.peer.Post("notify-burst 0 " + std::to_string(kBig) + " 2048"));
    ASSERT_TRUE(c.peer.Post("notify-burst " + b.pid + " " + std::to_string(kSmall) + " 16"));
    EXPECT_EQ(a.peer.Answer(60000), "ok 0");
    EXPECT_EQ(c.peer.Answer(60000), "ok 0");

    Words big, small;
    for (int i = 0; i < kBig; ++i)
        big.push_back(PeerDigest(PeerBurstPayload(i, 2048)));
    for (int i = 0; i < kSmall; ++i)
        small.push_back(PeerDigest(PeerBurstPayload(i, 16)));

    Words atB = b.Messages(kBig + kSmall);
    Words fromA, fromC;
    // The two streams may mix in any way at b, and order is promised only within each, so they are
    // split by message size before comparing.
    for (const auto &m : atB)
        (m.rfind("2048/", 0) == 0 ? fromA : fromC).push_back(m);
    EXPECT_EQ(fromA, big);
    EXPECT_EQ(fromC, small);
    EXPECT_EQ(c.Messages(kBig), big);
}

TEST(ProcessNotifierTest, KilledProcessesAreFoundDeadAndTheirFifosRemoved)
{
    Member a, b, c;
    ASSERT_EQ(a.Join(), "0");
    ASSERT_EQ(b.Join(), "1");
    ASSERT_EQ(c.Join(), "2");
    std::string bFifo = b.Fifo(), cFifo = c.Fifo();

    // A sender finds the killed process gone.
    b.peer.Kill();
    b.peer.Wait();
    // The broadcast still succeeds: it reaches c, and on the way drops b's entry and removes its
    // FIFO.
    EXPECT_EQ(a.peer.CallOk("notify-send 0 after"), Words{"0"});
    EXPECT_EQ(c.Messages(1), Words{"5/after"});
    EXPECT_EQ(a.peer.CallOk("notify-count"), Words{"2"});
    EXPECT_EQ(PathMode(bFifo), -1);

    // CountLive finds a killed process too.
    c.peer.Kill();
    c.peer.Wait();
    // A killed process cannot clean up, so its FIFO stays until another process looks.
    EXPECT_EQ(PathMode(cFifo), 0600);
    PeerProcess d;
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(d.CallOk("notify-open " + kSuffix), Words{"0"});
    // d has opened the channel but not started, so it is not in the count; only a is left.
    EXPECT_EQ(d.CallOk("notify-countlive"), (Words{"0", "1"}));
    EXPECT_EQ(PathMode(cFifo), -1);
    EXPECT_EQ(a.peer.CallOk("notify-count"), Words{"1"});

    // With nobody alive, every FIFO of the channel goes, stale ones too.
    std::string aFifo = a.Fifo();
    // Keeps the channel's part of the name and swaps the last eight characters, which gives a FIFO
    // that no table entry stands for.
    std::string stale = aFifo.substr(0, aFifo.size() - 8) + "0000abcd";
    ASSERT_EQ(mkfifo(stale.c_str(), 0600), 0);
    a.peer.Kill();
    a.peer.Wait();
    EXPECT_EQ(d.CallOk("notify-countlive"), (Words{"0", "0"}));
    EXPECT_EQ(PathMode(aFifo), -1);
    EXPECT_EQ(PathMode(stale), -1);
    EXPECT_EQ(d.CallOk("notify-count"), Words{"0"});
}

TEST(ProcessNotifierTest, ForeignOrBrokenFramesNeverReplayOldData)
{
    Member a, b;
    ASSERT_EQ(a.Join(), "0");
    ASSERT_EQ(b.Join(), "1");
    EXPECT_EQ(a.peer.CallOk("notify-send " + b.pid + " first-message"), Words{"0"});
    EXPECT_EQ(b.Messages(1), Words{"13/first-message"});

    // A nonblocking open for writing fails when nobody reads the FIFO, so this cannot hang and
    // also shows that b is listening.
    int fd = open(b.Fifo().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // A frame is a four-byte length, lowest byte first, and then the data. 0x88, 0x13 reads as
    // 0x1388 = 5000, and "Canc" read as a length is also far above 2048.
    struct Junk {
        std::vector<uint8_t> bytes;
    } junk[] = {
        {{0, 0, 0, 0}},                                   // zero-length frame
        {{100, 0, 0, 0, 'x', 'y', 'z'}},                  // short frame
        {{0x88, 0x13, 0, 0, 'a', 'b'}},                   // length above 2048
        {{'C', 'a', 'n', 'c', 'e', 'l'}},                 // a stray wake word
        {{3, 0}},                                         // short length
    };
    for (const auto &j : junk) {
        ASSERT_EQ(write(fd, j.bytes.data(), j.bytes.size()), static_cast<ssize_t>(j.bytes.size()));
        usleep(400000); // longer than the listener waits for the rest of a frame
    }
    close(fd);
    EXPECT_EQ(a.peer.CallOk("notify-send " + b.pid + " second"), Words{"0"});
    // Exactly one message, the new one: neither the junk nor a second copy of "first-message" is
    // handed over.
    EXPECT_EQ(b.Messages(1), Words{"6/second"});
    EXPECT_EQ(b.peer.CallOk("notify-wait 1 300"), Words{"0"}) << "nothing else arrived";
}

TEST(ProcessNotifierTest, ProcessesOfOneUserMeetWhateverTheirEnvironment)
{
    // A session with its runtime directory, a job without one (cron,
    // sudo -u) and one with a runtime directory of its own.
    const std::string other = std::string(getenv("XDG_RUNTIME_DIR")) + "/other-session";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    Member a, b, c;
    ASSERT_EQ(a.Join(), "0");
    ASSERT_EQ(b.Join(0, {"-u", "XDG_RUNTIME_DIR"}), "1") << "the job finds the session alive";
    ASSERT_EQ(c.Join(0, {"XDG_RUNTIME_DIR=" + other}), "2");
    // The folder does not follow each process's own variable: all three must use the same one, or
    // senders would look for FIFOs in the wrong place.
    EXPECT_EQ(b.Folder(), a.Folder());
    EXPECT_EQ(c.Folder(), a.Folder());
    EXPECT_EQ(a.peer.CallOk("notify-count"), Words{"3"});

    for (Member *sender : {&a, &b, &c}) {
        EXPECT_EQ(sender->peer.CallOk("notify-send 0 from-" + sender->pid), Words{"0"});
        for (Member *receiver : {&a, &b, &c}) {
            if (receiver == sender)
                continue;
            // "from-" has 5 characters, so a sender with id 4321 is expected as "9/from-4321".
            EXPECT_EQ(receiver->Messages(1), Words{std::to_string(5 + sender->pid.size()) + "/from-" + sender->pid});
        }
    }
    EXPECT_EQ(c.peer.CallOk("notify-count"), Words{"3"}) << "nobody was taken for dead";
}

TEST(ProcessNotifierTest, ALiveProcessStaysRegisteredWhenItsFifoCannotBeReached)
{
    Member a, b;
    ASSERT_EQ(a.Join(), "0");
    ASSERT_EQ(b.Join(), "1");
    // Only the name goes; b keeps running and stays in the table.
    ASSERT_EQ(unlink(b.Fifo().c_str()), 0);

    // The message is lost, yet the send reports success and keeps the entry, because an
    // unreachable FIFO is no proof that the process ended.
    EXPECT_EQ(a.peer.CallOk("notify-send " + b.pid + " lost"), Words{"0"});
    EXPECT_EQ(a.peer.CallOk("notify-count"), Words{"2"});
    PeerProcess d;
    ASSERT_TRUE(d.Start());
    ASSERT_EQ(d.CallOk("notify-open " + kSuffix), Words{"0"});
    EXPECT_EQ(d.CallOk("notify-countlive"), (Words{"0", "2"})) << "so the newcomer formats nothing";
    EXPECT_EQ(d.CallOk("notify-count"), Words{"2"});
    // b still hears a sender that can reach it.
    EXPECT_EQ(b.peer.CallOk("notify-send " + a.pid + " still-here"), Words{"0"});
    EXPECT_EQ(a.Messages(1), Words{"10/still-here"});
}

TEST(ProcessNotifierTest, AnEntryIsDeadOnlyWhenItsProcessHasEnded)
{
    ProcessNotifier notifier;
    ASSERT_EQ(notifier.Open(Channel().c_str()), 0u);
    PlantedTable table(Channel());
    ASSERT_TRUE(table.IsAttached());

    // Programs that never opened the channel stand in for registered ones.
    PeerProcess alive, unstamped, leaderGone, reused, zombie, reaped;
    for (PeerProcess *p : {&alive, &unstamped, &leaderGone, &reused, &zombie, &reaped})
        ASSERT_TRUE(p->Start());
    // The main thread ends while another goes on answering, as the echo shows. Linux then lists
    // the main thread as a zombie although the process lives, so that state alone must not count
    // as dead.
    ASSERT_EQ(leaderGone.Call("leader-exit"), "ok");
    ASSERT_EQ(leaderGone.Call("echo still"), "ok still");
    const uint32_t aliveStamp = ProcessIdentity::StartStamp(alive.Pid());
    const uint32_t reusedStamp = ProcessIdentity::StartStamp(reused.Pid());
    ASSERT_NE(aliveStamp, 0u);
    zombie.Kill();
    siginfo_t info{};
    // WNOWAIT waits for the end without reaping, so this process stays a zombie, while the next
    // one is reaped and its id is gone.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie.Pid()), &info, WEXITED | WNOWAIT), 0) << "waiting for the end";
    reaped.Kill();
    reaped.Wait();

    struct Entry {
        const char *what;
        pid_t pid;
        uint32_t stamp;
        bool live;
    } entries[] = {
        {"running", alive.Pid(), aliveStamp, true},
        {"running, recorded without a stamp", unstamped.Pid(), 0, true},
        {"running after its main thread ended", leaderGone.Pid(), ProcessIdentity::StartStamp(leaderGone.Pid()), true},
        {"its id now runs a process started at another time", reused.Pid(), reusedStamp ^ 1, false},
        {"ended, not yet reaped", zombie.Pid(), ProcessIdentity::StartStamp(zombie.Pid()), false},
        {"ended and reaped", reaped.Pid(), 12345, false},
    };
    for (const Entry &e : entries)
        table.Add(e.pid, e.stamp);
    uint32_t live = 99;
    ASSERT_EQ(notifier.CountLive(&live), 0u);
    // The first three entries run, and the other three must be dropped from the table by the count
    // itself.
    EXPECT_EQ(live, 3u);
    EXPECT_EQ(notifier.GetCount(), 3u);
    // What stays is exactly the running ones: a second count drops nothing.
    ASSERT_EQ(notifier.CountLive(&live), 0u);
    EXPECT_EQ(live, 3u);
    for (const Entry &e : entries) {
        if (!e.live)
            continue;
        // These programs have no FIFO on the channel, so the send reaches nobody, and still the
        // entry must stay.
        EXPECT_EQ(notifier.Send(e.pid, "x", 1), 0u);
        EXPECT_EQ(notifier.GetCount(), 3u) << e.what << " stays registered";
    }
}

TEST(ProcessNotifierTest, AStampLeftBesideAnotherEntryNeverMakesALiveProcessDead)
{
    // The first entry stands for a process started long before the others.
    const uint32_t earlierStamp = ProcessIdentity::StartStamp(1);
    ASSERT_NE(earlierStamp, 0u) << "no start time of process 1";
    ProcessNotifier opener;
    ASSERT_EQ(opener.Open(Channel().c_str()), 0u);
    PlantedTable table(Channel());
    ASSERT_TRUE(table.IsAttached());
    // Process 1 is always running, so b counts it as alive and sees 1 when it joins.
    table.Add(1, earlierStamp);
    Member b, c;
    ASSERT_EQ(b.Join(), "1");
    ASSERT_EQ(c.Join(), "2");
    // The ids go from 1, b, c to b, c while the stamps stay in place, so b now sits beside the
    // stamp of process 1 and c beside b's.
    table.RemoveIdOnly(1);

    Member d;
    ASSERT_EQ(d.Join(), "2") << "both still run";
    EXPECT_EQ(d.peer.CallOk("notify-send 0 hello"), Words{"0"});
    EXPECT_EQ(b.Messages(1), Words{"5/hello"});
    EXPECT_EQ(c.Messages(1), Words{"5/hello"});
    // b, c and d itself: neither the count in Join nor the broadcast dropped an entry over its
    // mismatched stamp.
    EXPECT_EQ(d.peer.CallOk("notify-count"), Words{"3"});
}

} // namespace
