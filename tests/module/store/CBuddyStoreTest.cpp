// The store behind a slot with a fake token: loading, creating and
// destroying records, the header setters and the token information.
#include "StoreTestSupport.h"
#include "ipc/IpcNames.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"

using namespace storetest;

namespace {

// The slot number is made public here because the free function MakeCert further down uses it from
// outside the fixture.
class CBuddyStoreTest : public StoreFixture {
public:
    using StoreFixture::kSlotId;
};

TEST_F(CBuddyStoreTest, LoadsPublicObjectsAndPrivateOnesOnlyAfterLogin)
{
    auto pub1 = MakeData(kSlotId, false, "first", 7);
    auto pub2 = MakeData(kSlotId, false, "second", 2);
    auto prv = MakeData(kSlotId, true, "hidden", 0x8001);
    // Handle 7 sits in directory entry 5 at offset 100 and handle 2 in entry 0 at offset 400.
    // Neither handle can be derived from its entry or offset, so the cache lookups below show that
    // it comes from the record.
    PlaceRecord(files_, 1, 5, 100, RecordOf(*pub1));
    PlaceRecord(files_, 1, 0, 400, RecordOf(*pub2));
    PlaceRecord(files_, 2, 0, 0, RecordOf(*prv));

    ASSERT_EQ(Attach(), CKR_OK);
    EXPECT_TRUE(slot_->IsTokenRecognized());
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    // The private record is in the files from the start but must not be counted before the login.
    ASSERT_EQ(Cache().size(), 2u);
    EXPECT_EQ(ValueOf(*Cache().at(7)), "first");
    EXPECT_EQ(ValueOf(*Cache().at(2)), "second");
    ASSERT_NE(Store()->GetPath(7), nullptr);
    EXPECT_EQ(Store()->GetPath(7)->GetOffset(), 100);

    // The login state is set directly, without a PIN, so this exercises the store's loading and
    // not the token's PIN check.
    slot_->SetLoginState(kLoginUser);
    {
        // LoadPrivateObjects runs with the slot held; the block ends the hold before
        // RefreshObjects is called.
        SlotHeld held(slot_.get());
        ASSERT_EQ(Store()->LoadPrivateObjects(false), CKR_OK);
    }
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    ASSERT_EQ(Cache().count(0x8001), 1u);
    EXPECT_EQ(ValueOf(*Cache().at(0x8001)), "hidden");
    EXPECT_TRUE(Cache().at(0x8001)->IsPrivate());
}

TEST_F(CBuddyStoreTest, DamagedIndexIsRefusedAndNothingIsRead)
{
    struct Case {
        const char *what;
        // Each case spoils one thing in an otherwise good index whose public zone is 4096 bytes.
        // The first entry would end at 4090 + 100 = 4190, past the zone; the second claims 0x20000
        // = 131072 bytes; the third has a private zone of size 0, which counts as not initialised.
        void (*damage)(std::vector<uint8_t> &);
    } cases[] = {
        {"record past the zone", [](std::vector<uint8_t> &i) { WriteEntry(i.data() + kPublicDirOffset, 0, {4090, 100}); }},
        {"zone larger than the file can address", [](std::vector<uint8_t> &i) { PutLe32(i.data() + kPublicSize, 0x20000); }},
        {"not initialised", [](std::vector<uint8_t> &i) { PutLe32(i.data() + kPrivateSize, 0); }},
    };
    for (const auto &c : cases) {
        // A new index for each round keeps the damage of one case out of the next.
        files_[0xA001] = MakeIndex();
        c.damage(files_[0xA001]);
        EXPECT_EQ(Attach(), CKR_TOKEN_NOT_RECOGNIZED) << c.what;
        EXPECT_FALSE(slot_->IsTokenRecognized()) << c.what;
        // One read means that the index was judged before a data file was touched.
        EXPECT_EQ(token_->reads, 1) << c.what; // the index alone
        // The slot goes before the next round so that its Attach starts without the state of this
        // one.
        slot_.reset();
    }
    files_[0xA001].resize(100); // an index file too short for the image
    EXPECT_EQ(Attach(), CKR_TOKEN_NOT_RECOGNIZED);
}

TEST_F(CBuddyStoreTest, CreationWritesTheDataFileThenTheIndex)
{
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    auto object = MakeData(kSlotId, false, "payload");
    ASSERT_EQ(Create(object), CKR_OK);
    EXPECT_EQ(object->GetHandle(), 1u); // the first public handle
    const std::vector<uint8_t> record = RecordOf(*object);

    // The order matters: if the second write is lost, the new bytes lie unreferenced in the data
    // file, while the reverse order would leave an entry pointing at a record that was never
    // written.
    ASSERT_EQ(token_->writes.size(), 2u);
    EXPECT_EQ(token_->writes[0], std::make_pair(uint16_t{0xA002}, uint64_t{0}));
    // The index write starts at the public directory, so the header in front of it is not
    // rewritten.
    EXPECT_EQ(token_->writes[1], std::make_pair(uint16_t{0xA001}, uint64_t{kPublicDirOffset}));
    const auto &files = token_->files;
    EXPECT_TRUE(std::equal(record.begin(), record.end(), files.at(0xA002).begin()));
    DirEntry entry = ReadEntry(files.at(0xA001).data() + kPublicDirOffset, 0);
    EXPECT_EQ(entry.offset, 0);
    EXPECT_EQ(entry.length, record.size());

    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    // Free memory is the zone size less the lengths of the records in use.
    EXPECT_EQ(info.ulFreePublicMemory, 4096 - record.size());

    auto second = MakeData(kSlotId, false, "two");
    ASSERT_EQ(Create(second), CKR_OK);
    EXPECT_EQ(second->GetHandle(), 2u);
    // The second record starts right where the first ends, with no gap between them.
    EXPECT_EQ(Store()->GetPath(2)->GetOffset(), record.size());

    // Clearing the list leaves only the writes of the destruction to be counted.
    token_->writes.clear();
    ASSERT_EQ(Store()->DestroyTokenObject(object.get()), CKR_OK);
    ASSERT_EQ(token_->writes.size(), 1u); // the directory only
    EXPECT_EQ(token_->writes[0].first, 0xA001);
    entry = ReadEntry(token_->files.at(0xA001).data() + kPublicDirOffset, 0);
    EXPECT_EQ(entry.offset, 0);
    // An entry of length 0 is a free one, so zeroing the entry is all that a destruction needs on
    // the token.
    EXPECT_EQ(entry.length, 0);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), token_->files.at(0xA002).begin())); // bytes stay
    EXPECT_EQ(Store()->DestroyTokenObject(object.get()), CKR_GENERAL_ERROR); // no record any more

    Cache().erase(object->GetHandle());
    // Handle 9 belongs to no object of this store, and that is reported differently from a known
    // object whose record is already gone.
    auto stranger = MakeData(kSlotId, false, "x", 9);
    EXPECT_EQ(Store()->DestroyTokenObject(stranger.get()), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(CBuddyStoreTest, PrivateRecordsNeedTheAttachedPrivateZone)
{
    ASSERT_EQ(Attach(), CKR_OK);
    auto secret = MakeData(kSlotId, true, "pin-protected");
    // Without the login the private zone is not attached, so the creation is refused.
    EXPECT_EQ(Create(secret), CKR_USER_NOT_LOGGED_IN);
    slot_->SetLoginState(kLoginUser);
    {
        SlotHeld held(slot_.get());
        ASSERT_EQ(Store()->LoadPrivateObjects(false), CKR_OK);
    }
    auto again = MakeData(kSlotId, true, "pin-protected");
    ASSERT_EQ(Create(again), CKR_OK);
    EXPECT_EQ(again->GetHandle(), 0x8001u);
    // The sequence is the same as for public objects, with private counterparts: first the data
    // file 0xA003, then the private directory within the shared index file.
    EXPECT_EQ(token_->writes.front().first, 0xA003);
    EXPECT_EQ(token_->writes.back(), std::make_pair(uint16_t{0xA001}, uint64_t{kPrivateDirOffset}));
}

TEST_F(CBuddyStoreTest, HandlesFollowTheHighestAndThenTheLowestFree)
{
    ASSERT_EQ(Attach(), CKR_OK);
    // A session handle lies far above the token ranges and must not count as the highest one in
    // use; if it did, the first object would not get handle 1.
    Cache()[0x60000001] = MakeData(kSlotId, false, "session object");
    auto a = MakeData(kSlotId, false, "a");
    ASSERT_EQ(Store()->AssignHandle(a.get()), CKR_OK);
    EXPECT_EQ(a->GetHandle(), 1u);
    Cache()[3] = MakeData(kSlotId, false, "c", 3);
    // 0x8000 is the last public handle. The one after it, 0x8001, already belongs to private
    // objects, so counting up from the highest is no longer possible.
    Cache()[0x8000] = MakeData(kSlotId, false, "top", 0x8000);
    auto b = MakeData(kSlotId, false, "b");
    // The object a was given handle 1 but never put into the cache, so 1 is free again and is the
    // lowest.
    ASSERT_EQ(Store()->AssignHandle(b.get()), CKR_OK);
    EXPECT_EQ(b->GetHandle(), 1u); // the range top is taken: the lowest free
    Cache()[1] = b;
    auto c = MakeData(kSlotId, false, "c");
    // With 1, 3 and 0x8000 in the cache, the lowest gap is 2.
    ASSERT_EQ(Store()->AssignHandle(c.get()), CKR_OK);
    EXPECT_EQ(c->GetHandle(), 2u);
    auto p = MakeData(kSlotId, true, "p");
    // Private handles are counted in their own range, so the crowded public one has no influence.
    ASSERT_EQ(Store()->AssignHandle(p.get()), CKR_OK);
    EXPECT_EQ(p->GetHandle(), 0x8001u);
}

TEST_F(CBuddyStoreTest, HeaderSettersWriteThroughToTheToken)
{
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(Store()->SetLabel("A label that is much longer than 32 chars"), CKR_OK);
    // A reference to the token's own bytes, so each check below sees what the latest setter wrote.
    const auto &index = token_->files.at(0xA001);
    // The label field is 32 bytes with no terminator, and a longer text is cut there.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(index.data() + kLabel), 32),
              "A label that is much longer than");
    // A shorter label is padded with spaces to the full width, which also wipes the rest of the
    // longer one.
    ASSERT_EQ(Store()->SetLabel("short"), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(index.data() + kLabel), 32),
              "short                           ");
    EXPECT_EQ(token_->writes.back(), std::make_pair(uint16_t{0xA001}, uint64_t{0}));

    ASSERT_EQ(Store()->SetTokenFlags(0x0000040C), CKR_OK);
    EXPECT_EQ(Le32(index.data() + kFlags), 0x0000040Cu);
    ASSERT_EQ(Store()->SetTokenFlagsNoLock(0x0008040C), CKR_OK);
    EXPECT_EQ(Le32(index.data() + kFlags), 0x0008040Cu);

    // 0x100002710 needs 33 bits; the header field has 32, which leaves 0x2710 = 10000.
    ASSERT_EQ(Store()->SetLoginCacheTimeout(0x100002710ull), CKR_OK); // low 32 bits kept
    EXPECT_EQ(Le32(index.data() + kLoginTimeout), 10000u);
    CK_ULONG timeout = 0;
    ASSERT_EQ(Store()->GetLoginCacheTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 10000u);
    EXPECT_EQ(Store()->GetLoginCacheTimeout(nullptr), CKR_ARGUMENTS_BAD);

    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), 5), "short");
}

TEST_F(CBuddyStoreTest, TokenInformationComesFromTheHeaderAndThePinState)
{
    // The arguments are the public zone size, the private zone size and the header flags, each of
    // which returns in the token information below.
    files_[0xA001] = MakeIndex(3000, 2000, 0x00080000);
    ASSERT_EQ(Attach(), CKR_OK);
    // The PIN flag is set after the attach, so the value reported cannot be one remembered from
    // attaching.
    token_->SetPinFlags(CKF_USER_PIN_COUNT_LOW);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    // Three sources are merged: the PIN state of the token, the flags stored in the header, and
    // four flags that the store adds itself.
    EXPECT_EQ(info.flags, CKF_USER_PIN_COUNT_LOW | 0x00080000 | CKF_RNG | CKF_LOGIN_REQUIRED |
                              CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    // These fields are padded with spaces and have no terminator, so the strings are built with
    // explicit lengths.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), 32), "Test token                      ");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.model), 16), "K7              ");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.serialNumber), 16), "1020304050607080");
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulTotalPublicMemory, 3000u);
    EXPECT_EQ(info.ulTotalPrivateMemory, 2000u);
    EXPECT_EQ(info.ulFreePublicMemory, 3000u);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.major, 1);
    EXPECT_EQ(info.ulMaxSessionCount, 0u);
    EXPECT_EQ(Store()->GetKeyFileCount(0), 8);
    EXPECT_EQ(Store()->GetKeyFileCount(0x10009), 2);
    EXPECT_EQ(Store()->GetKeyFileCount(1), 0);
    EXPECT_EQ(Store()->GetStoreType(), 0x20001u);
    EXPECT_TRUE(Store()->IsInitialized());
    Store()->Detach();
    EXPECT_FALSE(Store()->IsInitialized());
}

TEST_F(CBuddyStoreTest, AreaNamesCarryTheSlotInHexadecimal)
{
    // Slot 10 becomes a capital A without a prefix; the slot comes first and the area number after
    // it.
    EXPECT_EQ(CBuddyStore::AreaName(10, 2), IpcNamePrefix() + "_A_2");
    EXPECT_EQ(CBuddyStore::AreaName(1, 0), IpcNamePrefix() + "_1_0");
}

} // namespace

namespace {

std::shared_ptr<CP11ObjBase> MakeCert(const char *containerName)
{
    // The qualified name is needed, as this function hides the one of the same name in storetest.
    return storetest::MakeCert(CBuddyStoreTest::kSlotId, containerName);
}

TEST_F(CBuddyStoreTest, CertificatesJoinTheirContainerAndTheLastMemberTakesItAlong)
{
    ASSERT_EQ(Attach(), CKR_OK);
    auto first = MakeCert("MyKeys");
    ASSERT_EQ(Create(first), CKR_OK);
    ASSERT_EQ(Cache().size(), 2u); // the certificate and its new container
    // The cache owns the container. This plain pointer is good only until the container is
    // destroyed further down.
    CP11Obj_Container *container = nullptr;
    for (auto &[handle, object] : Cache())
        if (auto *c = dynamic_cast<CP11Obj_Container *>(object.get()))
            container = c;
    ASSERT_NE(container, nullptr);
    // Member 3 is the place where the container keeps the handle of its certificate.
    EXPECT_EQ(container->GetMember(3), first->GetHandle());
    ASSERT_NE(Store()->GetPath(container->GetHandle()), nullptr);

    auto second = MakeCert("MYKEYS"); // the name matches without regard to case
    ASSERT_EQ(Create(second), CKR_OK);
    // Two certificates and one container: the second certificate joined the existing container
    // instead of getting another.
    EXPECT_EQ(Cache().size(), 3u);
    // The member holds a single handle, so the newer certificate takes the place of the first,
    // which stays on the token outside the container.
    EXPECT_EQ(container->GetMember(3), second->GetHandle());

    // The handle is copied now because the destruction below also frees the container, and the
    // pointer must not be used after that.
    const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
    ASSERT_EQ(Store()->DestroyTokenObject(second.get()), CKR_OK);
    EXPECT_EQ(Cache().count(containerHandle), 0u); // no member left
    EXPECT_EQ(Store()->GetPath(containerHandle), nullptr);
    size_t inUse = 0;
    for (size_t i = 0; i < kPublicEntries; ++i)
        inUse += ReadEntry(token_->files.at(0xA001).data() + kPublicDirOffset, i).length != 0;
    EXPECT_EQ(inUse, 1u); // the first certificate alone

    // A certificate without a container name has to be turned down before anything is written, so
    // the list must stay empty.
    token_->writes.clear();
    auto unnamed = MakeCert(nullptr);
    EXPECT_NE(Create(unnamed), CKR_OK);
    EXPECT_TRUE(token_->writes.empty());
}

} // namespace

namespace {

// A second slot on the same token stands in for another process: both
// share the areas, each keeps its own caches and objects.
TEST_F(CBuddyStoreTest, ReconciliationReloadsChangedRecordsAndLeavesQuietZonesAlone)
{
    auto kept = MakeData(kSlotId, false, "kept", 4);
    auto changed = MakeData(kSlotId, false, "before", 5);
    PlaceRecord(files_, 1, 0, 0, RecordOf(*kept));
    PlaceRecord(files_, 1, 1, 200, RecordOf(*changed));
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    // Holding the object itself lets the end of the test tell a reload in place from a replacement
    // under the same handle.
    std::shared_ptr<CP11ObjBase> mine = Cache().at(5);

    CSlot other(kSlotId, "QX SLOT 1", false);
    ASSERT_EQ(other.AttachToken("0000abcd", 4), CKR_OK);
    ASSERT_EQ(other.RefreshObjects(), CKR_OK);
    ASSERT_EQ(other.GetObjectMap().size(), 2u);

    // Nothing moved: a local change of a cached object stays as it is.
    ASSERT_EQ(mine->SetAttributeValue(CKA_VALUE, "local", 5), CKR_OK);
    // A reload would have brought back \"before\", so the surviving local value shows that the
    // unchanged record was not read again.
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    EXPECT_EQ(ValueOf(*mine), "local");

    CP11ObjBase *theirs = other.GetObjectMap().at(5).get();
    // This object belongs to the second slot's own map, so the change cannot reach the first slot
    // until it is committed.
    ASSERT_EQ(theirs->SetAttributeValue(CKA_VALUE, "after, and longer", 17), CKR_OK);
    ASSERT_EQ(other.GetStore()->UpdateTokenObject(theirs), CKR_OK);
    ASSERT_EQ(other.GetStore()->Commit(), CKR_OK);

    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    EXPECT_EQ(Cache().at(5), mine); // reloaded in place
    // The local value set earlier is overwritten: once the record has changed, the stored version
    // wins.
    EXPECT_EQ(ValueOf(*mine), "after, and longer");
    EXPECT_EQ(ValueOf(*Cache().at(4)), "kept");
    // The longer record moved into the first gap that fits, behind the kept one.
    EXPECT_EQ(Store()->GetPath(5)->GetOffset(), RecordOf(*kept).size());
}

} // namespace

namespace {

TEST_F(CBuddyStoreTest, DamagedRecordsStopReconciliationInsideTheirBytes)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> record;
    } cases[] = {
        {"one byte", {0x01}},
        {"attribute count beyond the bytes", {0x01, 0x00, 0xFF, 0x10, 0x00, 0x00, 0x00}},
        {"garbage", std::vector<uint8_t>(40, 0xFF)},
    };
    for (const auto &c : cases) {
        files_[0xA001] = MakeIndex();
        // A record that ends with the zone leaves no valid bytes behind it; the one-byte case sits
        // at offset 4095, the 40-byte one at 4056.
        PlaceRecord(files_, 1, 0, 4096 - static_cast<uint16_t>(c.record.size()), c.record); // at the zone's end
        // The directory is in order, so attaching succeeds and the damage shows only when the
        // record is parsed.
        ASSERT_EQ(Attach(), CKR_OK) << c.what;
        EXPECT_EQ(slot_->RefreshObjects(), CKR_TEMPLATE_INCOMPLETE) << c.what;
        // No half-built object may remain in the cache after the refusal.
        EXPECT_TRUE(Cache().empty()) << c.what;
        slot_.reset();
    }
}

} // namespace
