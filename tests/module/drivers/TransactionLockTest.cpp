// The per-device transaction lock: recursive per thread, exclusive between
// threads and between real processes.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "drivers/TokenTransactionHolder.h"
#include "support/FakeToken.h"

// Checks that a device's transaction lock nests within one thread, keeps out other threads and
// processes, and is given back when its holder exits. The fixture's token, a probe that opens the
// mutex directly and a spawned peer program meet on the same location string. The peer is steered
// over two pipes: its "L" says it holds one of two transactions, a byte sent to it lets it end
// that one, and "U" reports the release. Reads and pokes must follow that order, or one side waits
// for the other.
extern char **environ;

namespace {

using namespace std::chrono_literals;

constexpr const char *kLocation = "1a2b3c4d";

// Tries the mutex through a fresh handle without waiting and gives back what it took, so asking
// does not change the answer. False also covers a lock that could not be opened.
bool LockIsFree(const char *name)
{
    CProcessMutex probe;
    if (probe.Open(name) != kServiceOk)
        return false;
    if (probe.TryLock() != kServiceOk)
        return false;
    probe.Unlock();
    return true;
}

class Peer {
public:
    explicit Peer(const char *location)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the write end of its own stdin, or it would never see end of
        // file when the parent closes its copy.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char *argv[] = {const_cast<char *>(TRANSACTION_PEER_PATH), const_cast<char *>(location), nullptr};
        if (posix_spawn(&pid_, TRANSACTION_PEER_PATH, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // With this end still open in the parent, Read would block after the peer's death instead
        // of returning 0.
        close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
    }
    ~Peer()
    {
        Finish();
        if (fromPeer_ >= 0)
            close(fromPeer_);
    }
    char Read()
    {
        char c = 0;
        return read(fromPeer_, &c, 1) == 1 ? c : 0;
    }
    bool Poke() { return write(toPeer_, "x", 1) == 1; }
    // Closing the peer's stdin has to come before the wait, since that is what ends its last read.
    // Clearing the pid lets the destructor call this again without waiting for a process already
    // reaped.
    int Finish()
    {
        if (toPeer_ >= 0) {
            close(toPeer_);
            toPeer_ = -1;
        }
        if (pid_ <= 0)
            return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
};

class TransactionLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before connecting, as the peer program does too.
        token.useDeviceLock = true;
        ASSERT_EQ(token.Connect(), CKR_OK);
    }
    fake::FakeToken token{nullptr, kLocation};
};

TEST_F(TransactionLockTest, RecursivePerThreadAndExclusiveBetweenThreads)
{
    ASSERT_EQ(token.BeginTransaction(), CKR_OK);
    ASSERT_EQ(token.BeginTransaction(), CKR_OK);
    ASSERT_EQ(token.EndTransaction(), CKR_OK);

    auto other = std::async(std::launch::async, [this] {
        const CK_RV rv = token.BeginTransaction();
        // Ends the transaction on the thread that began it, and before the future becomes ready,
        // so the lock can be probed straight after get().
        TokenTransactionHolder holder(rv == CKR_OK ? &token : nullptr);
        return rv;
    });
    // Two begins and one end leave one transaction open, so the other thread must still be
    // waiting.
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout) << "one end released a nested transaction";

    ASSERT_EQ(token.EndTransaction(), CKR_OK);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), CKR_OK);
    EXPECT_TRUE(LockIsFree(kLocation));
    EXPECT_EQ(token.transactionDepth, 0);
}

TEST_F(TransactionLockTest, HolderEndsTheTransaction)
{
    {
        ASSERT_EQ(token.BeginTransaction(), CKR_OK);
        TokenTransactionHolder holder(&token);
        // The probe runs on the very thread that holds the transaction and is still refused:
        // nesting works through the token, not through a second handle.
        EXPECT_FALSE(LockIsFree(kLocation));
    }
    EXPECT_TRUE(LockIsFree(kLocation));
}

TEST_F(TransactionLockTest, ExclusiveAcrossProcessesUntilTheLastEnd)
{
    Peer peer(kLocation);
    ASSERT_EQ(peer.Read(), 'L');
    // The peer still holds one of its two transactions.
    EXPECT_FALSE(LockIsFree(kLocation));
    auto mine = std::async(std::launch::async, [this] {
        const CK_RV rv = token.BeginTransaction();
        TokenTransactionHolder holder(rv == CKR_OK ? &token : nullptr);
        return rv;
    });
    EXPECT_EQ(mine.wait_for(200ms), std::future_status::timeout);

    ASSERT_TRUE(peer.Poke());
    EXPECT_EQ(peer.Read(), 'U');
    ASSERT_EQ(mine.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(mine.get(), CKR_OK);
    EXPECT_EQ(peer.Finish(), 0);
    EXPECT_TRUE(LockIsFree(kLocation));
}

TEST_F(TransactionLockTest, DyingHolderReleasesAndDestroyLockRemovesTheSemaphore)
{
    {
        // When its stdin closes, the peer's read returns 0 and it exits with code 6, never ending
        // its second transaction.
        Peer peer(kLocation);
        ASSERT_EQ(peer.Read(), 'L');
        EXPECT_FALSE(LockIsFree(kLocation));
    } // stdin closes while the peer holds the lock; it exits, the system undoes it
    EXPECT_TRUE(LockIsFree(kLocation));

    EXPECT_EQ(token.DestroyLock(), kServiceOk);
    CProcessMutex probe;
    // Opening attaches to an existing semaphore and does not create one, so not-found proves the
    // removal.
    EXPECT_EQ(probe.Open(kLocation), kServiceNotFound);
}

TEST(TransactionLockClosed, BeginWithoutLockIsCantLock)
{
    fake::FakeToken token;
    EXPECT_EQ(token.BeginTransaction(), CKR_CANT_LOCK);
    // A failed begin must leave the depth alone, or a later end would have nothing to match.
    EXPECT_EQ(token.transactionDepth, 0);
}

} // namespace
