// The store when the token fails a read or a write, or a process stops
// half-way: an operation that fails has changed nothing, on the token or in
// the shared copies, and one that succeeds is on the token.
#include <sys/wait.h>
#include <unistd.h>

#include "StoreTestSupport.h"
#include "ipc/CProcessMutex.h"
#include "ipc/CShareMemory.h"
#include "objects/CP11Obj_Container.h"

using namespace storetest;

namespace {

using Listing = std::map<CK_OBJECT_HANDLE, std::string>;

// Puts several slots, each with its own driver and store, on one set of token files, so that one
// test can play several processes. files_ is the token: 0xA001 is the index, 0xA002 the public
// data and 0xA003 the private data. Faults are armed on a single driver, so one process can fail
// while another goes on working.
class StoreFaultTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // Every driver, of this process or another, works on the one token.
        TokenDriverFactory::Override([this](uint32_t, CSlot *slot, const std::string &name, bool) {
            // Settings are copied into the driver as it is made, so onTransaction_ and
            // nextFailReadAt_ must be set before Attach. The exchange uses up the read fault,
            // which keeps it from hitting the next process too. token_ follows the newest driver:
            // after OtherProcess it no longer means that of slot_, and it dangles once that slot
            // is gone.
            auto token = std::make_unique<LoggingToken>(slot, name);
            token->useDeviceLock = true;
            token->sharedFiles = &files_;
            token->failReadAt = std::exchange(nextFailReadAt_, 0);
            token->onTransaction = onTransaction_;
            token_ = token.get();
            return std::unique_ptr<CTokenBase>(std::move(token));
        });
    }

    // Another process: its own slot, driver and store over the same shared copies.
    std::unique_ptr<CSlot> OtherProcess()
    {
        auto other = std::make_unique<CSlot>(kSlotId, "QX SLOT 1", false);
        // EXPECT and not ASSERT, since a fatal GoogleTest check can only be used in a function
        // that returns void. The slot is returned even if attaching failed.
        EXPECT_EQ(other->AttachToken("0000abcd", 4), CKR_OK);
        return other;
    }
    // The cast holds because the factory set in SetUp makes nothing but LoggingToken drivers.
    static LoggingToken *TokenOf(CSlot &slot) { return static_cast<LoggingToken *>(slot.GetToken()); }

    // Runs a whole creation as one call of a process would. The refresh comes first so that the
    // handle follows on from objects other processes have added: with 7 on the token the new
    // object gets 8. CreateTokenObject commits by itself, unlike UpdateTokenObject, which needs a
    // Commit after it.
    static CK_RV CreateIn(CSlot &slot, const std::shared_ptr<CP11ObjBase> &object)
    {
        SlotHeld held(&slot);
        CK_RV rv = slot.RefreshObjects();
        if (rv == CKR_OK)
            rv = slot.GetStore()->AssignHandle(object.get());
        if (rv != CKR_OK)
            return rv;
        slot.GetObjectMap()[object->GetHandle()] = object;
        rv = slot.GetStore()->CreateTokenObject(object.get());
        // Takes out only the object entered above. A container that the store added on the way has
        // to be removed by the store.
        if (rv != CKR_OK)
            slot.GetObjectMap().erase(object->GetHandle());
        return rv;
    }
    // The login state is set before the load and stays set if the load fails, so a test can go on
    // as a logged-in user whose private zone has not been read.
    static CK_RV LogIn(CSlot &slot)
    {
        SlotHeld held(&slot);
        slot.SetLoginState(kLoginUser);
        return slot.GetStore()->LoadPrivateObjects(false);
    }
    // The token objects the slot lists after a refresh, with their values.
    static Listing Listed(CSlot &slot, CK_RV *rv = nullptr)
    {
        SlotHeld held(&slot);
        // The listing is built even when the refresh fails; a test that cares passes rv and checks
        // it.
        CK_RV refreshed = slot.RefreshObjects();
        if (rv)
            *rv = refreshed;
        Listing listing;
        // Containers are left out because the store makes them along with certificates, and a test
        // would have to list objects it never created.
        for (const auto &[handle, object] : slot.GetObjectMap())
            if (object->IsTokenObject() && !dynamic_cast<CP11Obj_Container *>(object.get()))
                listing[handle] = ValueOf(*object);
        return listing;
    }
    // Checks what a process that starts once every other has gone reads
    // from the token (dropping the last slot removes the shared copies).
    void ExpectOnToken(const Listing &expected)
    {
        // Any slot from OtherProcess must be gone before this is called. Otherwise the shared
        // copies live on and the new slot could read them instead of the token.
        slot_.reset();
        ASSERT_EQ(Attach(), CKR_OK);
        ASSERT_EQ(LogIn(*slot_), CKR_OK);
        // Starts as an error, so the check below cannot pass unless Listed has stored a result.
        CK_RV rv = CKR_GENERAL_ERROR;
        EXPECT_EQ(Listed(*slot_, &rv), expected);
        EXPECT_EQ(rv, CKR_OK); // every record reads back clean
    }

    // Number of the read, counted from 1, that fails in the next driver to be made; 0 means none.
    int nextFailReadAt_ = 0;
    // Run by a driver as a token transaction begins.
    std::function<void()> onTransaction_;
};

// Fails each of the two writes of a commit, in both zones. The result must look the same to the
// process that failed, to a second process, and to one that starts later from the token alone.
TEST_F(StoreFaultTest, FailedCommitLeavesTheTokenAndTheSharedCopiesAsTheyWere)
{
    struct Case {
        const char *what;
        bool isPrivate;
        int failWrite; // 1 the data file, 2 the index
    } cases[] = {
        {"public data write", false, 1},
        {"public index write", false, 2},
        {"private data write", true, 1},
        {"private index write", true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh index is enough to empty the token between rounds, since records exist only
        // through their directory entries.
        files_[0xA001] = MakeIndex();
        ASSERT_EQ(Attach(), CKR_OK);
        ASSERT_EQ(LogIn(*slot_), CKR_OK);
        // Public handles start at 1 and private ones at 0x8001.
        const CK_OBJECT_HANDLE first = c.isPrivate ? 0x8001 : 1;
        ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, c.isPrivate, "kept")), CKR_OK);
        const auto committed = files_;

        token_->failWriteAt = c.failWrite;
        EXPECT_EQ(CreateIn(*slot_, MakeData(kSlotId, c.isPrivate, "refused")), CKR_DEVICE_ERROR);
        // Only the index is compared. When the index write is the one that fails, the data file
        // has already been written and may hold bytes that no entry refers to.
        EXPECT_EQ(files_.at(0xA001), committed.at(0xA001));
        EXPECT_EQ(Listed(*slot_), (Listing{{first, "kept"}}));
        auto other = OtherProcess();
        ASSERT_EQ(LogIn(*other), CKR_OK);
        EXPECT_EQ(Listed(*other), (Listing{{first, "kept"}}));

        // The next commit, from another call, writes its own change alone.
        ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, c.isPrivate, "next")), CKR_OK);
        // The refused object has not used up a handle: the next one is first + 1, which is 2 or
        // 0x8002.
        EXPECT_EQ(Listed(*other), (Listing{{first, "kept"}, {first + 1, "next"}}));
        // The last other slot has to go before ExpectOnToken, which relies on the shared copies
        // being removed.
        other.reset();
        ExpectOnToken(Listing{{first, "kept"}, {first + 1, "next"}});
        slot_.reset();
    }
}

TEST_F(StoreFaultTest, ChangeOfAProcessThatStopsBeforeItsCommitIsNeverWrittenByAnother)
{
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, "kept")), CKR_OK);
    {
        // Changed and placed, then the process stops: no commit follows.
        SlotHeld held(slot_.get());
        CP11ObjBase *object = Cache().at(1).get();
        // This changes only the cached object. The update that follows places the new record but
        // does not write it to the token.
        ASSERT_EQ(object->SetAttributeValue(CKA_VALUE, "changed, never committed", 24), CKR_OK);
        ASSERT_EQ(Store()->UpdateTokenObject(object), CKR_OK);
    }
    auto other = OtherProcess();
    // The placed change must not be visible here. If it were in the shared copies, the commit
    // below would carry it to the token along with "theirs".
    EXPECT_EQ(Listed(*other), (Listing{{1, "kept"}}));
    ASSERT_EQ(CreateIn(*other, MakeData(kSlotId, false, "theirs")), CKR_OK);
    other.reset();
    ExpectOnToken(Listing{{1, "kept"}, {2, "theirs"}});
}

TEST_F(StoreFaultTest, PublicReadFailureOnAttachLeavesTheRecordsForTheNextAttach)
{
    // The record sits at offset 100 with handle 7, so a store that wrongly took the zone for empty
    // would show it by handing out handle 1.
    PlaceRecord(files_, 1, 0, 100, RecordOf(*MakeData(kSlotId, false, "old", 7)));
    nextFailReadAt_ = 2; // the index reads, the public records do not
    EXPECT_EQ(Attach(), CKR_DEVICE_ERROR);
    EXPECT_FALSE(slot_->IsTokenRecognized());

    auto other = OtherProcess(); // reads the public records itself
    EXPECT_EQ(Listed(*other), (Listing{{7, "old"}}));
    ASSERT_EQ(CreateIn(*other, MakeData(kSlotId, false, "new")), CKR_OK);
    // Handle 8 follows the 7 that was found on the token, which shows that the second process knew
    // the old record when it placed its own.
    EXPECT_EQ(Listed(*slot_), (Listing{{7, "old"}, {8, "new"}})); // the failed one catches up
    other.reset();
    ExpectOnToken(Listing{{7, "old"}, {8, "new"}});
}

TEST_F(StoreFaultTest, PrivateReadFailureBlocksPrivateRecordsUntilTheZoneIsRead)
{
    PlaceRecord(files_, 2, 0, 0, RecordOf(*MakeData(kSlotId, true, "secret", 0x8001)));
    ASSERT_EQ(Attach(), CKR_OK);
    // Armed after attaching, so it hits the read of the private zone that login starts.
    token_->failReadAt = 1;
    EXPECT_EQ(LogIn(*slot_), CKR_DEVICE_ERROR);
    {
        SlotHeld held(slot_.get()); // placed at once, with no refresh that reads the zone again
        EXPECT_EQ(Create(MakeData(kSlotId, true, "placed blind")), CKR_DEVICE_ERROR);
    }

    // The second login reads the zone again, after which private records can be placed. The new
    // one gets 0x8002, next to the record that could not be seen before.
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    EXPECT_EQ(Listed(*slot_), (Listing{{0x8001, "secret"}}));
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, true, "second")), CKR_OK);
    ExpectOnToken(Listing{{0x8001, "secret"}, {0x8002, "second"}});
}

TEST_F(StoreFaultTest, UpdateThatNoLongerFitsKeepsTheOldRecord)
{
    // The public zone has just 300 bytes. A value of 280 characters and the record's other fields
    // do not fit in it.
    files_[0xA001] = MakeIndex(300, 4096);
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, "first")), CKR_OK);
    // Copied by value, because the failed update may touch the store's own path object.
    const CBuddyPath before = *Store()->GetPath(1);
    {
        SlotHeld held(slot_.get());
        const std::string large(280, 'x');
        ASSERT_EQ(Cache().at(1)->SetAttributeValue(CKA_VALUE, large.data(), large.size()), CKR_OK);
        // The old record has to stay allocated when no place is found for the new one. If it were
        // freed first, the next object could be given its bytes.
        EXPECT_EQ(Store()->UpdateTokenObject(Cache().at(1).get()), CKR_DEVICE_MEMORY);
        ASSERT_NE(Store()->GetPath(1), nullptr);
        EXPECT_EQ(Store()->GetPath(1)->GetOffset(), before.GetOffset());
        EXPECT_EQ(Store()->GetPath(1)->GetLength(), before.GetLength());
    }
    // This commit succeeds and writes the index, which would reveal a lost or moved entry. The
    // token must still give "first", although the cached object was set to the large value.
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, "second")), CKR_OK);
    ExpectOnToken(Listing{{1, "first"}, {2, "second"}});
}

TEST_F(StoreFaultTest, FailedCreationLeavesContainersAsTheyWere)
{
    ASSERT_EQ(Attach(), CKR_OK);
    // Creating the certificate also creates a container named after it, so the cache holds two
    // objects from here on.
    auto cert = MakeCert(kSlotId, "MyKeys");
    ASSERT_EQ(CreateIn(*slot_, cert), CKR_OK);
    auto containerOf = [](CSlot &slot) -> CP11Obj_Container * {
        for (auto &[handle, object] : slot.GetObjectMap())
            if (auto *container = dynamic_cast<CP11Obj_Container *>(object.get()))
                return container;
        return nullptr;
    };
    ASSERT_NE(containerOf(*slot_), nullptr);
    // Kept as a number and not as a pointer, since the container object may be replaced while
    // creations fail and are undone.
    const CK_OBJECT_HANDLE containerHandle = containerOf(*slot_)->GetHandle();

    // "MYKEYS" joins the container "MyKeys", as names are matched without regard to case, while
    // "Other" needs a new container. A failure therefore has to undo a changed container in the
    // first two rows and an added one in the last two.
    struct Case {
        const char *what;
        const char *name;
        int failWrite;
    } cases[] = {
        {"joining the existing container, data write", "MYKEYS", 1},
        {"joining the existing container, index write", "MYKEYS", 2},
        {"with a container of its own, data write", "Other", 1},
        {"with a container of its own, index write", "Other", 2},
    };
    const auto committed = files_;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        token_->failWriteAt = c.failWrite;
        EXPECT_EQ(CreateIn(*slot_, MakeCert(kSlotId, c.name)), CKR_DEVICE_ERROR);
        EXPECT_EQ(files_.at(0xA001), committed.at(0xA001));
        // CreateIn removes only the refused certificate from the map. A count of 2 shows that the
        // store has taken back its new container as well.
        EXPECT_EQ(Cache().size(), 2u);
        ASSERT_NE(containerOf(*slot_), nullptr);
        EXPECT_EQ(containerOf(*slot_)->GetHandle(), containerHandle);
        // Member 3 holds the certificate's handle. A joining certificate that was refused must not
        // be left there in place of the first.
        EXPECT_EQ(containerOf(*slot_)->GetMember(3), cert->GetHandle());
    }
    // Another process reads the containers first (the certificates it cannot
    // rebuild here, with no module environment behind the slot).
    auto other = OtherProcess();
    // Called for its refresh; the listing itself is not used.
    Listed(*other);
    ASSERT_NE(containerOf(*other), nullptr);
    EXPECT_EQ(containerOf(*other)->GetHandle(), containerHandle);
    EXPECT_EQ(containerOf(*other)->GetMember(3), cert->GetHandle());
}

TEST_F(StoreFaultTest, InterruptedCommitNeverOverwritesARecordTheTokenIndexStillGives)
{
    const std::string longer = "a value long enough to leave a tail behind when it shrinks";
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, longer)), CKR_OK);
    // The exact bytes of the record are taken before the object changes, for comparison with the
    // data file after the interruption.
    const std::vector<uint8_t> committed = RecordOf(*Cache().at(1));
    {
        // The token goes between the data write and the index write.
        SlotHeld held(slot_.get());
        ASSERT_EQ(Cache().at(1)->SetAttributeValue(CKA_VALUE, "short", 5), CKR_OK);
        ASSERT_EQ(Store()->UpdateTokenObject(Cache().at(1).get()), CKR_OK);
        // Write 1 puts the new record in the data file and succeeds; write 2, the index, fails.
        // The token is left with new data under the old index.
        token_->failWriteAt = 2;
        EXPECT_EQ(Store()->Commit(), CKR_DEVICE_ERROR);
    }
    // The entry is read from the token's own index, which still gives the longer record. Its bytes
    // can only be whole if the shorter record was placed somewhere else: written over the same
    // offset it would have destroyed the beginning.
    const DirEntry entry = ReadEntry(files_.at(0xA001).data() + kPublicDirOffset, 0);
    ASSERT_EQ(entry.length, committed.size());
    EXPECT_TRUE(std::equal(committed.begin(), committed.end(), files_.at(0xA002).begin() + entry.offset));
    ExpectOnToken(Listing{{1, longer}});
}

TEST_F(StoreFaultTest, HeaderSettersKeepTheOtherFieldsAndChangeNothingWhenTheyFail)
{
    auto label = [](const std::vector<uint8_t> &index) {
        return std::string(reinterpret_cast<const char *>(index.data() + kLabel), 32);
    };
    auto infoLabel = [](CSlot &slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(slot.GetStore()->GetTokenInfo(&info), CKR_OK);
        return std::string(reinterpret_cast<const char *>(info.label), 32);
    };
    ASSERT_EQ(Attach(), CKR_OK);
    auto other = OtherProcess();
    // Labels are padded with spaces to 32 characters: 4 + 28 here and 6 + 26 below.
    const std::string mine = "mine" + std::string(28, ' ');
    const std::string theirs = "theirs" + std::string(26, ' ');
    {
        SlotHeld held(other.get());
        ASSERT_EQ(other->GetStore()->SetTokenFlags(0x0008040C), CKR_OK);
    }
    {
        SlotHeld held(slot_.get()); // this process has not seen the new flags
        // A setter must start from the current header. Writing back this process's older view
        // would undo the flags the other process has just set.
        ASSERT_EQ(Store()->SetLabel("mine"), CKR_OK);
        ASSERT_EQ(Store()->SetLoginCacheTimeout(5000), CKR_OK);
    }
    {
        SlotHeld held(other.get());
        // The same in the other direction: this store has not yet seen the timeout of 5000, which
        // must outlive its change of the label.
        ASSERT_EQ(other->GetStore()->SetLabel("theirs"), CKR_OK);
    }
    const std::vector<uint8_t> &index = files_.at(0xA001);
    EXPECT_EQ(Le32(index.data() + kFlags), 0x0008040Cu);
    EXPECT_EQ(Le32(index.data() + kLoginTimeout), 5000u);
    EXPECT_EQ(label(index), theirs);

    struct Case {
        const char *what;
        CK_RV (*set)(CStoreBase &);
    } cases[] = {
        {"label", [](CStoreBase &s) { return s.SetLabel("refused"); }},
        {"flags", [](CStoreBase &s) { return s.SetTokenFlags(0x0088040C); }},
        {"timeout", [](CStoreBase &s) { return s.SetLoginCacheTimeout(1); }},
    };
    // index is a reference to the live file, so the comparison after a failed setter needs this
    // copy.
    const std::vector<uint8_t> committed = index;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SlotHeld held(slot_.get());
        // TokenOf is needed here because token_ now points to the driver of the other process. A
        // setter writes only the index, so its first write is the one to fail.
        TokenOf(*slot_)->failWriteAt = 1;
        EXPECT_EQ(c.set(*Store()), CKR_DEVICE_ERROR);
        EXPECT_EQ(files_.at(0xA001), committed);
        // The failed value must not remain in this store's own view either, neither in the label
        // nor in the timeout checked below.
        EXPECT_EQ(infoLabel(*slot_), theirs);
        CK_ULONG timeout = 0;
        ASSERT_EQ(Store()->GetLoginCacheTimeout(&timeout), CKR_OK);
        EXPECT_EQ(timeout, 5000u);
    }
    // The refresh lets the second process pick up anything a failed setter might have left in the
    // shared copies.
    Listed(*other);
    EXPECT_EQ(infoLabel(*other), theirs);
    CK_ULONG timeout = 0;
    ASSERT_EQ(other->GetStore()->GetLoginCacheTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 5000u);
}

// The order is slot lock first, area locks second. If one process took them the other way round,
// two processes could each hold the lock that the other is waiting for.
TEST_F(StoreFaultTest, TokenIsReadUnderTheSlotLockTakenBeforeAnyAreaLock)
{
    // As each token transaction begins (the slot lock has just been taken),
    // no area lock of the store may be held.
    std::vector<std::string> heldAreas;
    // Has to be set before Attach, which copies it into the driver.
    onTransaction_ = [&heldAreas] {
        // Zone 0 is the index, 1 the public zone and 2 the private zone. A mutex that cannot be
        // opened does not exist yet, so it cannot be held and is skipped.
        for (int zone = 0; zone < 3; ++zone) {
            CProcessMutex area;
            if (area.Open(CBuddyStore::AreaName(kSlotId, zone) + "_mtx") != kServiceOk)
                continue;
            // Getting the lock proves it was free. It is given back at once, as the store needs it
            // later in the same call.
            if (area.TryLock() == kServiceOk)
                area.Unlock();
            else
                heldAreas.push_back("area " + std::to_string(zone));
        }
    };
    PlaceRecord(files_, 1, 0, 0, RecordOf(*MakeData(kSlotId, false, "public", 1)));
    PlaceRecord(files_, 2, 0, 0, RecordOf(*MakeData(kSlotId, true, "private", 0x8001)));
    ASSERT_EQ(Attach(), CKR_OK);
    slot_->SetLoginState(kLoginUser);
    // LoadPrivateObjects is called without a SlotHeld, so the store has to take the slot lock
    // itself, and before its area locks.
    ASSERT_EQ(Store()->LoadPrivateObjects(false), CKR_OK); // a caller that forgot the slot
    EXPECT_EQ(heldAreas, std::vector<std::string>{});
    EXPECT_EQ(Listed(*slot_), (Listing{{1, "public"}, {0x8001, "private"}}));
}

} // namespace

namespace {

TEST_F(StoreFaultTest, ClearedAreasAreGoneForEveryProcess)
{
    // Sizes that differ from the defaults, so that areas left over from this store would be
    // noticed by the next one.
    files_[0xA001] = MakeIndex(3000, 2000);
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    {
        SlotHeld held(slot_.get());
        Store()->Detach(); // a store that has let go of its areas clears them by name
        ASSERT_EQ(Store()->ClearSegments(), CKR_OK);
        // Success means the areas are really gone by now, not just marked for removal.
        EXPECT_EQ(Store()->WaitSegmentsCleared(), CKR_OK);
    }
    slot_.reset();
    // A store of other sizes gets areas of its own sizes.
    files_[0xA001] = MakeIndex();
    ASSERT_EQ(Attach(), CKR_OK);
    // A value of 3500 bytes could not fit in the earlier public zone of 3000, so it proves that
    // the new area was made for the new index, with its 4096 bytes.
    EXPECT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, std::string(3500, 'x'))), CKR_OK);
}

} // namespace

namespace {

// The token's index and the shared index image, as other processes read it.
std::vector<uint8_t> SharedIndex()
{
    CShareMemory area;
    // If the area is missing or too short the result is empty, which equals no index and so makes
    // the comparison in the test fail.
    if (area.Open(CBuddyStore::AreaName(1, 0)) != kServiceOk || area.GetSize() < kIndexSize)
        return {};
    return std::vector<uint8_t>(area.GetData(), area.GetData() + kIndexSize);
}

// Tries both faults at each of five write positions for four operations. It does not demand that
// an operation fails, only that its result is true: after an error the old index stands on the
// token and in the shared copy, after success both hold the same new one.
TEST_F(StoreFaultTest, PulledTokenOrLostAnswerAtAnyWriteLeavesOneWholeIndex)
{
    enum class Fault { Gone, AnswerLost };
    struct Operation {
        const char *what;
        std::function<void()> before;
        std::function<CK_RV()> run;
    };
    auto destroy = [this](CK_OBJECT_HANDLE handle) {
        SlotHeld held(slot_.get());
        // auto copies the shared pointer, which keeps the object alive until after it has been
        // erased from the cache.
        auto object = Cache().at(handle);
        CK_RV rv = Store()->DestroyTokenObject(object.get());
        if (rv == CKR_OK)
            Cache().erase(handle);
        return rv;
    };
    // before prepares the state without a fault and run is the operation the fault hits. An ASSERT
    // inside one of these lambdas leaves only the lambda, not the test.
    const Operation operations[] = {
        {"create public data", [this] { ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, "kept")), CKR_OK); },
         [this] { return CreateIn(*slot_, MakeData(kSlotId, false, "refused")); }},
        {"update public data", [this] { ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, "kept")), CKR_OK); },
         [this] {
             // An update takes three steps, and only Commit writes to the token, so this is where
             // an armed fault strikes.
             SlotHeld held(slot_.get());
             CP11ObjBase *object = Cache().at(1).get();
             CK_RV rv = object->SetAttributeValue(CKA_VALUE, "changed", 7);
             if (rv == CKR_OK)
                 rv = Store()->UpdateTokenObject(object);
             return rv == CKR_OK ? Store()->Commit() : rv;
         }},
        {"create a private certificate with a container of its own", [] {},
         [this] { return CreateIn(*slot_, MakeCert(kSlotId, "Keys", true)); }},
        {"destroy a private certificate and its container",
         [this] { ASSERT_EQ(CreateIn(*slot_, MakeCert(kSlotId, "Keys", true)), CKR_OK); },
         [destroy] { return destroy(0x8001); }},
    };
    for (const Operation &operation : operations) {
        for (Fault fault : {Fault::Gone, Fault::AnswerLost}) {
            // Positions beyond the writes an operation makes leave the fault unused. The operation
            // then succeeds and the second branch below is checked.
            for (int n = 1; n <= 5; ++n) {
                SCOPED_TRACE(std::string(operation.what) + (fault == Fault::Gone ? ", pulled" : ", answer lost") +
                             " at write " + std::to_string(n));
                // The slot must go before the files are replaced, or the next Attach could find
                // shared copies of the previous round.
                slot_.reset();
                files_[0xA001] = MakeIndex();
                // Filling the data with 0xEE removes the records of the round before, so none of
                // them can make a lost write look complete.
                files_[0xA002].assign(4096, 0xEE);
                files_[0xA003].assign(4096, 0xEE);
                ASSERT_EQ(Attach(), CKR_OK);
                ASSERT_EQ(LogIn(*slot_), CKR_OK);
                operation.before();
                // Copied after the preparation and before the fault is armed, so it is the last
                // index known to be good.
                const std::vector<uint8_t> committed = files_.at(0xA001);
                (fault == Fault::Gone ? token_->goneAtWrite : token_->answerLostAt) = n;
                const CK_RV rv = operation.run();
                const std::vector<uint8_t> &onToken = files_.at(0xA001);
                // Whatever the operation returned, the index on the token must be whole: either
                // the old one or the new one, not a mixture.
                EXPECT_EQ(CheckIndex(onToken.data(), onToken.size()), IndexState::Valid);
                if (rv != CKR_OK) {
                    EXPECT_EQ(onToken, committed);
                    EXPECT_EQ(SharedIndex(), std::vector<uint8_t>(committed.begin(), committed.begin() + kIndexSize));
                } else {
                    // The token file may be longer than the shared image, so only its first
                    // kIndexSize bytes are compared.
                    EXPECT_EQ(SharedIndex(), std::vector<uint8_t>(onToken.begin(), onToken.begin() + kIndexSize));
                }
            }
        }
    }
    slot_.reset();
}

} // namespace

namespace {

// When the last member goes, its container goes too. With the zone nearly full, this must work
// without room for a changed copy of the container beside the old one.
TEST_F(StoreFaultTest, LastMemberGoesWithItsContainerInAFullZone)
{
    files_[0xA001] = MakeIndex(1024, 1024);
    ASSERT_EQ(Attach(), CKR_OK);
    auto cert = MakeCert(kSlotId, "Keys");
    ASSERT_EQ(CreateIn(*slot_, cert), CKR_OK);
    CK_OBJECT_HANDLE containerHandle = 0;
    for (auto &[handle, object] : Cache())
        if (dynamic_cast<CP11Obj_Container *>(object.get()))
            containerHandle = handle;
    ASSERT_NE(containerHandle, 0u);
    // The length of the container's record decides how much room has to be left over.
    const uint16_t containerLength = Store()->GetPath(containerHandle)->GetLength();
    // A data object that leaves less room than a second copy of the container needs.
    auto probe = MakeData(kSlotId, false, "x");
    // The probe holds one character, so its record size less 1 is what any data object costs
    // beyond its value.
    const size_t overhead = RecordOf(*probe).size() - 1;
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    // Leaves one byte less than the container needs. With 700 bytes free, a container of 120 and
    // an overhead of 60, the value gets 700 - 119 - 60 = 521 bytes, its record takes 581, and 119
    // remain.
    const size_t fill = info.ulFreePublicMemory - (containerLength - 1) - overhead;
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, std::string(fill, 'f'))), CKR_OK);
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    // Makes sure the zone really is that full; otherwise the test would pass without meeting the
    // case it is for.
    ASSERT_LT(info.ulFreePublicMemory, containerLength);

    {
        SlotHeld held(slot_.get());
        ASSERT_EQ(Store()->DestroyTokenObject(cert.get()), CKR_OK);
        Cache().erase(cert->GetHandle());
    }
    EXPECT_EQ(Cache().count(containerHandle), 0u);
    // The token agrees: no container is left that lists the certificate.
    const uint8_t *dir = files_.at(0xA001).data() + kPublicDirOffset;
    // Counts the entries in use in the token's own public directory. Only the data object that
    // fills the zone may remain, so the result is 1.
    size_t records = 0;
    for (size_t i = 0; i < kPublicEntries; ++i)
        records += ReadEntry(dir, i).length != 0;
    EXPECT_EQ(records, 1u);
    slot_.reset();
}

} // namespace

namespace {

TEST_F(StoreFaultTest, UpdateNeverFreesARecordOfTheOtherZone)
{
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, "public")), CKR_OK);
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, true, "secret")), CKR_OK);
    // Both records must start at the same offset in their zones. An update that freed the old
    // place in the wrong zone would then hit exactly the other object's record.
    ASSERT_EQ(Store()->GetPath(1)->GetOffset(), Store()->GetPath(0x8001)->GetOffset());
    const auto committed = files_;
    {
        // The record lies in the public zone under a public handle: a
        // change of the object's privacy cannot move it.
        SlotHeld held(slot_.get());
        CP11ObjBase *object = Cache().at(1).get();
        const CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE privacy{CKA_PRIVATE, const_cast<CK_BBOOL *>(&yes), 1};
        // The object may refuse the change of CKA_PRIVATE, which is fine too. Only if it accepts
        // does the store have to refuse the update.
        if (object->SetAttributes(&privacy, 1) == CKR_OK && object->IsPrivate()) {
            EXPECT_NE(Store()->UpdateTokenObject(object), CKR_OK);
            // The result is ignored on purpose: the commit is there to bring out anything the
            // refused update might have left pending, and the index is compared afterwards.
            Store()->Commit();
        }
    }
    EXPECT_EQ(files_.at(0xA001), committed.at(0xA001));
    ExpectOnToken(Listing{{1, "public"}, {0x8001, "secret"}});
}

} // namespace

namespace {

TEST_F(StoreFaultTest, ProcessKilledRightAfterItsIndexWriteLeavesTheOthersReadingTheToken)
{
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(CreateIn(*slot_, MakeData(kSlotId, false, "kept")), CKR_OK);
    std::string why;
    // The callback runs in a process of its own, whose changes to files_ do not reach this one. It
    // therefore sends its files back through fd before it stops, and they become the token seen
    // here.
    ASSERT_TRUE(FilesOfAStoppedProcess(
        &files_,
        [this](int fd) {
            // Another process, stopped dead once the token has taken its new index.
            auto dying = std::make_unique<CSlot>(kSlotId, "QX SLOT 1", false);
            // A different exit status tells this failure apart from the planned stop with 0.
            if (dying->AttachToken("0000abcd", 4) != CKR_OK)
                _exit(2);
            // The hook is called after each write with the file written. It lets the data write
            // pass and acts on the index, when the token is already up to date but
            // CreateTokenObject has not finished.
            TokenOf(*dying)->afterWrite = [this, fd](uint16_t file) {
                if (file != 0xA001)
                    return;
                SendFiles(fd, files_);
                // _exit runs no destructors, so the slot is not closed in order and the shared
                // areas stay as they were at that moment.
                _exit(0);
            };
            // The result is not looked at, because the hook is expected to end the process inside
            // this call.
            CreateIn(*dying, MakeData(kSlotId, false, "a value of the process that was killed"));
        },
        &why))
        << why;

    // A login reads the private zone by the index on the token.
    EXPECT_EQ(LogIn(*slot_), CKR_OK);
    // This process places a record next, and the token goes before the
    // index write: the record must not have gone over one the token's
    // index lists.
    token_->goneAtWrite = 2;
    // The data write goes through and the index write does not. Placing "short" by an outdated
    // shared index could have put it over the record with handle 2, which the token already lists.
    EXPECT_NE(CreateIn(*slot_, MakeData(kSlotId, false, "short")), CKR_OK);
    slot_.reset();
    ASSERT_EQ(Attach(), CKR_OK);
    CK_RV rv = CKR_GENERAL_ERROR;
    const Listing listed = Listed(*slot_, &rv);
    EXPECT_EQ(rv, CKR_OK);
    // Both committed records read back whole, that of the killed process included, and "short" is
    // absent because no index on the token ever listed it.
    EXPECT_EQ(listed, (Listing{{1, "kept"}, {2, "a value of the process that was killed"}}));
    slot_.reset();
}

} // namespace
