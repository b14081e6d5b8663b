// One slot with a fake token and a fake store behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ipc/CProcessMutex.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventRecord.h"
#include "slots/TokenDriverFactory.h"
#include "store/CStoreBase.h"
#include "support/FakeToken.h"

using fake::FakeToken;

namespace {

// A token whose device lock can be refused, as when another process has
// removed the device's mutex.
struct SlotToken : FakeToken {
    using FakeToken::FakeToken;
    // While set, BeginTransaction fails without reaching the base class, so no device lock is
    // taken and the base's transactionDepth stays as it was.
    bool refuseTransaction = false;
    CK_RV BeginTransaction() override { return refuseTransaction ? CKR_CANT_LOCK : FakeToken::BeginTransaction(); }
};

// A store that succeeds at everything except what a test sets: the result of Load and the login
// timeout. It counts the calls the tests ask about.
struct FakeStore : CStoreBase {
    CK_ULONG timeoutMs = 0;
    CK_RV loadResult = CKR_OK;
    int logouts = 0;
    // Atomic because the listener thread raises it while the test thread polls it.
    std::atomic<int> detaches{0};
    CK_RV Load() override { return loadResult; }
    CK_RV Logout() override
    {
        ++logouts;
        return CKR_OK;
    }
    // Points to the fixture's counter, because the store may be destroyed before the test reads
    // the count. The factory sets it before the slot can call ClearSegments.
    int *clears = nullptr;
    CK_RV ClearSegments() override
    {
        ++*clears;
        return CKR_OK;
    }
    CK_RV Detach() override
    {
        ++detaches;
        return CKR_OK;
    }
    CK_RV ReopenPrivateSegment() override { return CKR_OK; }
    CK_RV SyncObjects() override { return CKR_OK; }
    CK_RV GetLoginCacheTimeout(CK_ULONG *out) override
    {
        *out = timeoutMs;
        return CKR_OK;
    }
    bool IsInitialized() override { return true; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO *) override { return CKR_OK; }
};

class CSlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both factories read the fixture's members when called, not when installed, so a test can
        // still change them up to its AttachToken. Any type but 4 gets a null token, which the
        // slot reports as CKR_HOST_MEMORY.
        TokenDriverFactory::Override([this](uint32_t type, CSlot *slot, const std::string &name, bool) {
            std::unique_ptr<CTokenBase> token;
            if (type == 4) {
                auto fake = std::make_unique<SlotToken>(slot, name);
                fake->useDeviceLock = true;
                // Applied before the slot receives the token, so that settings such as
                // connectFailures already hold at the first connect.
                configure_(*fake);
                // A borrowed pointer: ownership moves on to the slot, so it may be used only while
                // the slot keeps this token. The same goes for store_ below.
                token_ = fake.get();
                token = std::move(fake);
            }
            return token;
        });
        OverrideTokenStoreFactory([this](CTokenBase *, CSlot *, bool) {
            auto store = std::make_unique<FakeStore>();
            store->timeoutMs = timeoutMs_;
            store->loadResult = loadResult_;
            store->clears = &clears_;
            store_ = store.get();
            return std::unique_ptr<CStoreBase>(std::move(store));
        });
    }
    void TearDown() override
    {
        // The installed lambdas capture this fixture, which is destroyed after the test; left in
        // place, they would be called on a dead object by the next user of the factories.
        TokenDriverFactory::Override(nullptr);
        OverrideTokenStoreFactory(nullptr);
    }

    std::function<void(FakeToken &)> configure_ = [](FakeToken &) {};
    CK_ULONG timeoutMs_ = 0;
    CK_RV loadResult_ = CKR_OK;
    FakeStore *store_ = nullptr;
    SlotToken *token_ = nullptr;
    int clears_ = 0;
};

TEST_F(CSlotTest, AttachmentStatesFollowTheToken)
{
    // The four flags are independent. A foreign card code clears only recognized, and the store
    // still gets ready. A failed attachment leaves the token present, and the driver is kept when
    // the application is missing or the store does not load, but not when the card never connects.
    // Three failed connects are survived and four are not, so the slot tries four times.
    struct Case {
        const char *what;
        uint32_t type;
        std::function<void(FakeToken &)> configure;
        CK_RV loadResult;
        CK_RV expected;
        bool present, recognized, ready, driver;
    } cases[] = {
        {"ours", 4, [](FakeToken &) {}, CKR_OK, CKR_OK, true, true, true, true},
        {"banking card code", 4, [](FakeToken &t) { t.cosVersion[0] = 0x00, t.cosVersion[1] = 0x14; }, CKR_OK,
         CKR_OK, true, true, true, true},
        {"foreign card code, with application", 4, [](FakeToken &t) { t.cosVersion[0] = 0x01; }, CKR_OK, CKR_OK,
         true, false, true, true},
        {"no application", 4, [](FakeToken &t) { t.applicationPresent = false; }, CKR_OK,
         CKR_TOKEN_NOT_RECOGNIZED, true, false, false, true},
        {"connects on the fourth try", 4, [](FakeToken &t) { t.connectFailures = 3; }, CKR_OK, CKR_OK, true, true,
         true, true},
        {"never connects", 4, [](FakeToken &t) { t.connectFailures = 4; }, CKR_OK, CKR_DEVICE_ERROR, true, false,
         false, false},
        {"store does not load", 4, [](FakeToken &) {}, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, true, false, false,
         true},
        {"unknown device type", 99, [](FakeToken &) {}, CKR_OK, CKR_HOST_MEMORY, true, false, false, false},
    };
    CK_SLOT_ID id = 1;
    for (const auto &c : cases) {
        // Has to precede AttachToken, which builds the token and its store through the factories.
        configure_ = c.configure;
        loadResult_ = c.loadResult;
        CSlot slot(id, "QX SLOT " + std::to_string(id), true);
        ++id;
        EXPECT_EQ(slot.AttachToken("0000abcd", c.type), c.expected) << c.what;
        EXPECT_EQ(slot.IsTokenPresent(), c.present) << c.what;
        EXPECT_EQ(slot.IsTokenRecognized(), c.recognized) << c.what;
        EXPECT_EQ(slot.IsStoreReady(), c.ready) << c.what;
        EXPECT_EQ(slot.GetToken() != nullptr, c.driver) << c.what;
        // Must leave an empty slot after every outcome above, failed attachments included.
        slot.DetachToken(TokenDetach::Removed);
        EXPECT_FALSE(slot.IsTokenPresent()) << c.what;
        EXPECT_EQ(slot.GetToken(), nullptr) << c.what;
    }
}

TEST_F(CSlotTest, EmptyDeviceNameLeavesAnEmptySlot)
{
    CSlot slot(1, "QX SLOT 1", true);
    EXPECT_EQ(slot.AttachToken("", 4), CKR_OK);
    EXPECT_FALSE(slot.IsTokenPresent());
    CK_SLOT_INFO info;
    slot.GetSlotInfo(&info);
    // Without a token CKF_TOKEN_PRESENT has to be missing, hence the exact comparison.
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    // The field is padded with blanks and has no terminating zero, so only the nine characters of
    // the name are compared.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.slotDescription), 9), "QX SLOT 1");
}

TEST_F(CSlotTest, IdleLoginEndsAfterTheTimeoutAtTheNextLock)
{
    // Set before AttachToken, because the factory copies it into the store it makes.
    timeoutMs_ = 1000;
    CSlot slot(1, "QX SLOT 1", true);
    time_t now = 1000000;
    // The clock reads now by reference, so the test moves time by changing the variable and never
    // sleeps.
    slot.SetClock([&now] { return now; });
    ASSERT_EQ(slot.AttachToken("0000abcd", 4), CKR_OK);
    ASSERT_EQ(slot.Lock(), CKR_OK);
    slot.SetLoginState(kLoginUser);
    slot.Unlock();
    EXPECT_TRUE(slot.IsTimerRunning());

    ASSERT_EQ(slot.Lock(), CKR_OK);  // within the timeout: still logged in
    EXPECT_TRUE(slot.IsUserLoggedIn());
    slot.Unlock();

    // Two seconds against a timeout of 1000 ms. IsLoginExpired then answers 1, and the Lock that
    // follows is what must make the slot public and stop the timer.
    now += 2;
    EXPECT_EQ(slot.IsLoginExpired(), 1u);
    ASSERT_EQ(slot.Lock(), CKR_OK);
    EXPECT_TRUE(slot.IsPublic());
    EXPECT_FALSE(slot.IsTimerRunning());
    slot.Unlock();
}

TEST_F(CSlotTest, NoTimeoutNoExpiry)
{
    CSlot slot(1, "QX SLOT 1", true);
    ASSERT_EQ(slot.AttachToken("0000abcd", 4), CKR_OK);
    slot.SetLoginState(kLoginUser);
    // The store's timeout is 0 here, meaning none. The answer 2 is distinct from the 1 of an
    // expired login, so a caller must not treat every nonzero value as expired.
    EXPECT_EQ(slot.IsLoginExpired(), 2u);
    ASSERT_EQ(slot.Lock(), CKR_OK);
    EXPECT_TRUE(slot.IsUserLoggedIn());
    slot.Unlock();
}

TEST_F(CSlotTest, ReleaseEndsOnlyATransactionItsLockBegan)
{
    CSlot slot(1, "QX SLOT 1", true);
    ASSERT_EQ(slot.AttachToken("0000abcd", 4), CKR_OK);
    // Another thread's try for the device lock shows who holds it.
    auto deviceLockFree = [] {
        bool free = false;
        std::thread([&] {
            CProcessMutex device;
            // A mutex that cannot be opened counts as not free, so true means this thread really
            // had the lock for a moment.
            if (device.Open("0000abcd") == kServiceOk && device.TryLock() == kServiceOk) {
                free = true;
                device.Unlock();
            }
        }).join();
        return free;
    };

    ASSERT_EQ(slot.Lock(), CKR_OK);
    EXPECT_EQ(token_->transactionDepth, 1);
    token_->refuseTransaction = true;
    // A refused device lock is not reported: the call runs without it.
    EXPECT_EQ(slot.Lock(), CKR_OK);
    slot.Unlock();
    // The inner Unlock must remember that its own Lock got no transaction. Ending one anyway would
    // take the depth from 1 to 0 and free the device under the outer lock.
    EXPECT_EQ(token_->transactionDepth, 1);
    EXPECT_FALSE(deviceLockFree()); // the outer lock's transaction goes on
    token_->refuseTransaction = false;
    slot.Unlock();
    EXPECT_EQ(token_->transactionDepth, 0);
    EXPECT_TRUE(deviceLockFree());

    // The same refusal on an outermost lock: the depth starts at 0 and has to stay there.
    token_->refuseTransaction = true;
    ASSERT_EQ(slot.Lock(), CKR_OK);
    slot.Unlock();
    EXPECT_EQ(token_->transactionDepth, 0);
}

TEST_F(CSlotTest, StoreIsDetachedOnlyOnceNoThreadHoldsTheSlot)
{
    // Both event codes make the slot detach its store, so both have to wait for the slot's lock.
    for (uint32_t code : {kEventReinitStoreBegin, kEventStoreDetach}) {
        CSlot slot(1, "QX SLOT 1", true);
        ASSERT_EQ(slot.AttachToken("0000abcd", 4), CKR_OK);
        ASSERT_EQ(slot.Lock(), CKR_OK); // an application thread inside the store
        SlotEventRecord record;
        record.SlotId = 1;
        record.EventCode = code;
        std::thread listener([&] { slot.OnNotifyEvent(&record, 0); });
        // Long enough for an unguarded detach to happen; a guarded one waits.
        for (int i = 0; i < 30 && store_->detaches == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reached after at most 30 waits of 10 ms, with the slot still locked by this thread.
        EXPECT_EQ(store_->detaches, 0) << code;
        EXPECT_TRUE(slot.IsStoreReady()) << code;
        // Has to come before the join: the listener is waiting for this lock and could not finish
        // otherwise.
        slot.Unlock();
        listener.join();
        EXPECT_EQ(store_->detaches, 1) << code;
        EXPECT_FALSE(slot.IsStoreReady()) << code;
        slot.DetachToken(TokenDetach::Removed);
    }
}

TEST_F(CSlotTest, OnlyARemovalSeenHereErasesTheSharedCopies)
{
    struct Case {
        const char *what;
        bool application;
        TokenDetach why;
        int clears;
        bool present;
    } cases[] = {
        {"seen here", true, TokenDetach::Removed, 1, false},
        {"told by another process", true, TokenDetach::RemovedElsewhere, 0, false},
        {"failed attachment", true, TokenDetach::AttachFailed, 0, true},
        // Other processes may have attached what this one could not.
        {"seen here, no store of our own", false, TokenDetach::Removed, 1, false},
    };
    for (const auto &c : cases) {
        // Captures the case by reference, which is fine because the token is built within the same
        // loop pass.
        configure_ = [&c](FakeToken &t) { t.applicationPresent = c.application; };
        clears_ = 0;
        CSlot slot(1, "QX SLOT 1", true);
        // The result is not checked, since the case without an application is expected to fail
        // here; the next line tells the two outcomes apart by the store.
        slot.AttachToken("0000abcd", 4);
        ASSERT_EQ(slot.GetStore() != nullptr, c.application) << c.what;
        slot.DetachToken(c.why);
        // In the last case the slot has no store, yet one clear is counted. Only a FakeStore
        // raises the counter, so the slot must have had one made just to erase the shared copies.
        EXPECT_EQ(clears_, c.clears) << c.what;
        EXPECT_EQ(slot.GetStore(), nullptr) << c.what;
        // Only AttachFailed leaves the token present: the device is still plugged in, though its
        // driver and store are gone.
        EXPECT_EQ(slot.IsTokenPresent(), c.present) << c.what;
        EXPECT_EQ(slot.GetToken(), nullptr) << c.what;
    }
}

} // namespace
