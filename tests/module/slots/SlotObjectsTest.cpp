// The slot's object operations on a fake token: creation by class,
// destruction, the container and ID helpers, and shared ownership.
#include "module/store/StoreTestSupport.h"
#include "objects/CP11Obj_Container.h"
#include "objects/ObjectSlotResolver.h"
#include "session/CSession.h"
#include "session/SessionHandle.h"

using namespace storetest;

namespace {

// Runs a slot's object operations against a fake token and checks the outcome in the return codes,
// in the slot's cache of objects and in the bytes of the token's index file 0xA001 and data file
// 0xA002. The fixture attaches the token, makes the slot visible to the object code through a
// resolver and holds the slot before a test makes its first object. Objects are made from
// attribute templates and then looked up by handle as shared pointers. Tests of refused or failed
// operations copy the state first and compare afterwards, since such an operation must leave the
// cache and the index as they were.
const CK_OBJECT_CLASS kData = CKO_DATA;
const CK_OBJECT_CLASS kCertificate = CKO_CERTIFICATE;

// The entry stores the pointer and copies nothing, so the value has to outlive each call that
// reads the template. Passing a temporary would leave the entry dangling.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    // The PKCS#11 struct has a non-const value pointer even for templates that are just read,
    // hence the cast.
    return {type, const_cast<void *>(value), length};
}

// The fixture's slot is the one its objects find.
class SlotResolver : public IObjectSlotResolver {
public:
    // Installing a resolver returns the one before it, which is kept for the destructor. slot_ is
    // declared before previous_ and so is set before this object is installed. The pointer to a
    // pointer lets the resolver exist before the fixture has a slot.
    explicit SlotResolver(CSlot **slot) : slot_(slot), previous_(SetObjectSlotResolver(this)) {}
    // Puts the earlier resolver back, so resolvers have to be destroyed in the reverse of the
    // order they were installed in.
    ~SlotResolver() override { SetObjectSlotResolver(previous_); }
    // Answers null for a foreign slot ID, and for any ID while the fixture's pointer is null,
    // which is the case before SetUp has attached the token and again once TearDown begins to
    // dismantle it.
    IObjectSlot *FindSlot(CK_SLOT_ID slotId) override { return *slot_ && slotId == (*slot_)->GetSlotId() ? *slot_ : nullptr; }

private:
    CSlot **slot_;
    IObjectSlotResolver *previous_;
};

// Adds to the store fixture a resolver and a hold on the slot that lasts for the whole test, so
// that test bodies can call the slot's operations directly. A test that needs the slot released
// resets held_ itself.
class SlotObjectsTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // A failed attachment returns from here with raw_ and held_ still null, and TearDown copes
        // with both.
        ASSERT_EQ(Attach(), CKR_OK);
        raw_ = slot_.get();
        held_ = std::make_unique<SlotHeld>(slot_.get());
    }
    void TearDown() override
    {
        // The hold refers to the slot, so it goes first; then raw_ is cleared, so that the
        // resolver hands out no slot while the base fixture takes its own down.
        held_.reset();
        raw_ = nullptr;
        StoreFixture::TearDown();
    }

    // A token data object with an ID; its handle.
    CK_OBJECT_HANDLE CreateData(const std::vector<uint8_t> &id, bool token = true, CP11Session *session = nullptr)
    {
        // The template points at this local and at the caller's id, both of which live until
        // CreateObject has returned.
        const CK_BBOOL isToken = token ? CK_TRUE : CK_FALSE;
        std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &kData, sizeof kData), Attr(CKA_TOKEN, &isToken, 1)};
        // An empty id leaves CKA_ID out of the template altogether instead of adding an entry of
        // length zero. The destruction test relies on this for its object without an ID.
        if (!id.empty())
            t.push_back(Attr(CKA_ID, id.data(), id.size()));
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(slot_->CreateObject(t.data(), t.size(), &handle, session), CKR_OK);
        return handle;
    }
    // Reads the cached copy, not the token. An unknown handle, a missing attribute and an empty
    // value all give an empty vector, so a comparison with a non-empty ID also proves that the
    // object exists.
    std::vector<uint8_t> IdOf(CK_OBJECT_HANDLE handle)
    {
        auto object = slot_->FindObject(handle);
        const CP11ObjAttr *id = object ? object->GetAttr(CKA_ID) : nullptr;
        return id && id->GetValueLen() ? std::vector<uint8_t>(id->GetValue(), id->GetValue() + id->GetValueLen())
                                       : std::vector<uint8_t>();
    }
    // Counts the writes to index file 0xA001 since the fake token began recording. Tests take the
    // difference of two counts, because creating token objects writes the index too.
    size_t IndexWrites() const
    {
        size_t n = 0;
        for (const auto &[file, offset] : token_->writes)
            n += file == 0xA001;
        return n;
    }

    CSlot *raw_ = nullptr;
    // Takes the address of raw_, which is declared above it and therefore outlives it. Members are
    // destroyed in reverse order: held_, then the resolver, then raw_.
    SlotResolver resolver_{&raw_};
    std::unique_ptr<SlotHeld> held_;
};

TEST_F(SlotObjectsTest, CreationChecksTheTemplateAndTheCallerFirst)
{
    const CK_BBOOL yes = CK_TRUE;
    // Holds a valid class in 4 bytes where the attribute is 8 bytes wide, so that the refusal can
    // come from the length alone.
    const uint32_t shortClass = CKO_DATA;
    const CK_OBJECT_CLASS c5 = 5, c6 = 6, container = CKO_CONTAINER, publicKey = CKO_PUBLIC_KEY;
    const CK_CERTIFICATE_TYPE attributeCert = CKC_X_509_ATTR_CERT, x509 = CKC_X_509;
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    const CK_KEY_TYPE des2 = CKK_DES2, scb2 = CKK_SCB2, ssf33 = CKK_SSF33;
    const uint8_t keyValue[32] = {};
    const char name[] = "cert-container";
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    // 24 bytes per entry and the values: class, token, value.
    const CK_ULONG fits = info.ulFreePublicMemory - 3 * 24 - sizeof kData - 1;
    // The three entries take 3 * 24 = 72 bytes, the class 8 and the token flag 1, so the value may
    // have the free memory less 81. With 1000 bytes free, 919 fit exactly and 920 are one too
    // many.
    const std::vector<uint8_t> exact(fits, 'x'), tooLarge(fits + 1, 'x');
    CP11Session readOnly(kSlotId, false, MaskHandle(7));

    // Each row is one creation attempt with its own login state and session; a null session means
    // that the call names none. The templates point at the locals above, which have to stay in
    // scope until the loop ends.
    struct Case {
        const char *what;
        std::vector<CK_ATTRIBUTE> t;
        uint64_t login;
        CP11Session *session;
        CK_RV expected;
    } cases[] = {
        {"no class", {Attr(CKA_TOKEN, &yes, 1)}, kLoginPublic, nullptr, CKR_TEMPLATE_INCONSISTENT},
        {"4-byte class", {Attr(CKA_CLASS, &shortClass, 4)}, kLoginPublic, nullptr, CKR_ATTRIBUTE_VALUE_INVALID},
        {"class 5", {Attr(CKA_CLASS, &c5, 8)}, kLoginPublic, nullptr, CKR_ATTRIBUTE_VALUE_INVALID},
        {"class 6", {Attr(CKA_CLASS, &c6, 8)}, kLoginPublic, nullptr, CKR_ATTRIBUTE_VALUE_INVALID},
        {"container", {Attr(CKA_CLASS, &container, 8)}, kLoginPublic, nullptr, CKR_ATTRIBUTE_VALUE_INVALID},
        {"double-length DES key", {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &des2, 8)}, kLoginUser, nullptr,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"SCB2 key on a card without the cipher",
         {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &scb2, 8), Attr(CKA_VALUE, keyValue, 32)}, kLoginUser,
         nullptr, CKR_DEVICE_ERROR},
        {"SSF33 key on a card without the cipher",
         {Attr(CKA_CLASS, &secret, 8), Attr(CKA_KEY_TYPE, &ssf33, 8), Attr(CKA_VALUE, keyValue, 16)}, kLoginUser,
         nullptr, CKR_DEVICE_ERROR},
        {"token public key without a modulus", {Attr(CKA_CLASS, &publicKey, 8), Attr(CKA_TOKEN, &yes, 1)},
         kLoginPublic, nullptr, CKR_TEMPLATE_INCONSISTENT},
        {"certificate without type", {Attr(CKA_CLASS, &kCertificate, 8)}, kLoginPublic, nullptr,
         CKR_TEMPLATE_INCONSISTENT},
        {"attribute certificate",
         {Attr(CKA_CLASS, &kCertificate, 8), Attr(CKA_CERTIFICATE_TYPE, &attributeCert, 8)},
         kLoginPublic,
         nullptr,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"private object, officer logged in",
         {Attr(CKA_CLASS, &kData, 8), Attr(CKA_PRIVATE, &yes, 1)},
         kLoginSecurityOfficer,
         nullptr,
         CKR_USER_NOT_LOGGED_IN},
        {"token object, read-only session",
         {Attr(CKA_CLASS, &kData, 8), Attr(CKA_TOKEN, &yes, 1)},
         kLoginPublic,
         &readOnly,
         CKR_SESSION_READ_ONLY},
        {"session object, read-only session", {Attr(CKA_CLASS, &kData, 8)}, kLoginPublic, &readOnly, CKR_OK},
        {"null token value", {Attr(CKA_CLASS, &kData, 8), Attr(CKA_TOKEN, nullptr, 1)}, kLoginPublic, nullptr,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty private value", {Attr(CKA_CLASS, &kData, 8), Attr(CKA_PRIVATE, &yes, 0)}, kLoginPublic, nullptr,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"free memory exceeded by one byte",
         {Attr(CKA_CLASS, &kData, 8), Attr(CKA_TOKEN, &yes, 1), Attr(CKA_VALUE, tooLarge.data(), tooLarge.size())},
         kLoginPublic,
         nullptr,
         CKR_DEVICE_MEMORY},
        {"free memory met exactly",
         {Attr(CKA_CLASS, &kData, 8), Attr(CKA_TOKEN, &yes, 1), Attr(CKA_VALUE, exact.data(), exact.size())},
         kLoginPublic,
         nullptr,
         CKR_OK},
        {"token certificate",
         {Attr(CKA_CLASS, &kCertificate, 8), Attr(CKA_CERTIFICATE_TYPE, &x509, 8), Attr(CKA_TOKEN, &yes, 1),
          Attr(CKA_CONTAINER_NAME, name, sizeof name)},
         kLoginPublic,
         nullptr,
         CKR_OK},
    };
    for (auto &c : cases) {
        // The login state stays on the slot from row to row, so it is set each time. The secret
        // key rows run as the user, which leaves the key type as the thing refused.
        slot_->SetLoginState(c.login);
        const size_t cached = Cache().size();
        CK_OBJECT_HANDLE handle = 99;
        EXPECT_EQ(slot_->CreateObject(c.t.data(), c.t.size(), &handle, c.session), c.expected) << c.what;
        if (c.expected == CKR_OK) {
            EXPECT_NE(handle, 0u) << c.what;
            // The lookup shows that the handle written by the call leads to an object in the
            // cache, which a non-zero value alone would not.
            ASSERT_TRUE(slot_->FindObject(handle)) << c.what;
            // The free memory was read once, before the loop. The object that meets it exactly has
            // to go again, or the token certificate in the next row would find no room.
            EXPECT_TRUE(slot_->DestroyObject(handle, nullptr) == CKR_OK) << c.what;
        } else {
            // A refused template must not leave a half-made object in the cache.
            EXPECT_EQ(Cache().size(), cached) << c.what;
        }
    }
}

TEST_F(SlotObjectsTest, SessionObjectsGetFreshHandlesAndTheirSessionsMark)
{
    CP11Session session(kSlotId, true, MaskHandle(3));
    // Created through a session, so the object carries that session's masked handle as its owner;
    // the next one names no session and carries the mask of 0.
    const CK_OBJECT_HANDLE first = CreateData({}, false, &session);
    const CK_OBJECT_HANDLE second = CreateData({}, false);
    EXPECT_EQ(first, 0x60000001u);
    EXPECT_EQ(second, 0x60000002u);
    EXPECT_EQ(slot_->FindObject(first)->GetOwnerSession(), MaskHandle(3));
    EXPECT_EQ(slot_->FindObject(second)->GetOwnerSession(), MaskHandle(0));
    EXPECT_EQ(slot_->DestroyObject(first, &session), CKR_OK);
    EXPECT_EQ(slot_->DestroyObject(first, &session), CKR_OBJECT_HANDLE_INVALID);
    // The number of a destroyed object is not given out again: the first is gone, yet the next
    // handle ends in 3 and not in 1. A caller holding the stale handle therefore cannot reach the
    // new object by mistake.
    EXPECT_EQ(CreateData({}, false), 0x60000003u);
    EXPECT_TRUE(token_->writes.empty()); // session objects never reach the token
}

TEST_F(SlotObjectsTest, DestructionByIdTakesEveryIdThatMatchesTheReferenceExtendedWithZeros)
{
    // With b's ID 1,2,3 as the reference, each ID is compared over its own length. 1,2 agrees with
    // the first two bytes, and 1,2,3,0 agrees once the reference is padded with a zero. 1,3
    // differs in its second byte and stays.
    const CK_OBJECT_HANDLE a = CreateData({1, 2});
    const CK_OBJECT_HANDLE b = CreateData({1, 2, 3});
    const CK_OBJECT_HANDLE c = CreateData({1, 2, 3, 0});
    const CK_OBJECT_HANDLE other = CreateData({1, 3});
    const CK_OBJECT_HANDLE noId = CreateData({});
    const std::vector<uint8_t> index = token_->files.at(0xA001);

    // Both refusals come before anything is removed: an unknown handle, and a reference object
    // that has no ID to compare with. The cache still holds all five objects and the index is byte
    // for byte the same.
    EXPECT_EQ(slot_->DestroyObjectsById(0x7777), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(slot_->DestroyObjectsById(noId), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(Cache().size(), 5u);
    EXPECT_EQ(token_->files.at(0xA001), index);

    EXPECT_EQ(slot_->DestroyObjectsById(b), CKR_OK);
    EXPECT_FALSE(slot_->FindObject(a));
    EXPECT_FALSE(slot_->FindObject(b));
    EXPECT_FALSE(slot_->FindObject(c));
    EXPECT_TRUE(slot_->FindObject(other));
    // An object without an ID is no match, although an ID of length zero would agree with any
    // reference under the same comparison.
    EXPECT_TRUE(slot_->FindObject(noId));
    // The token's index lists the two that stayed.
    const uint8_t *dir = token_->files.at(0xA001).data() + kPublicDirOffset;
    // An entry of length zero is a free one, so the entries with a length are the stored objects:
    // the one with ID 1,3 and the one without an ID.
    size_t inUse = 0;
    for (size_t i = 0; i < DirEntries(1); ++i)
        inUse += ReadEntry(dir, i).length != 0;
    EXPECT_EQ(inUse, 2u);
}

TEST_F(SlotObjectsTest, ContainersAreFoundByNameWithoutRegardToCase)
{
    const CK_BBOOL yes = CK_TRUE;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    const char name[] = "ABC";
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kCertificate, 8), Attr(CKA_CERTIFICATE_TYPE, &x509, 8),
                        Attr(CKA_TOKEN, &yes, 1), Attr(CKA_CONTAINER_NAME, name, sizeof name)};
    CK_OBJECT_HANDLE cert = 0;
    // The test makes no container itself. Creating a token certificate that names one is what
    // brings it into the cache.
    ASSERT_EQ(slot_->CreateObject(t, 4, &cert, nullptr), CKR_OK);
    CP11ObjBase *container = slot_->FindContainerNoCase("abc");
    ASSERT_NE(container, nullptr);
    // The lookup by the certificate's handle and the lookup by name have to end at the same
    // object, not at two containers of the same name.
    EXPECT_EQ(slot_->FindContainer(cert), container);
    // The whole name has to match: a prefix finds nothing, and an empty name does not stand for
    // any container.
    EXPECT_EQ(slot_->FindContainerNoCase("ab"), nullptr);
    EXPECT_EQ(slot_->FindContainerNoCase(""), nullptr);
}

TEST_F(SlotObjectsTest, ASearchFindsATrailingZeroOfAnIdAsOne)
{
    const CK_OBJECT_HANDLE h = CreateData({0x41, 0x42, 0x00});
    const std::vector<uint8_t> index = token_->files.at(0xA001);
    // The ID 41 42 00 becomes 41 42 01: the last byte changes from zero to one and the length
    // stays 3.
    EXPECT_EQ(slot_->NormalizeObjectIds(), CKR_OK);
    EXPECT_EQ(IdOf(h), (std::vector<uint8_t>{0x41, 0x42, 0x01}));
    EXPECT_EQ(token_->files.at(0xA001), index); // the cached copy alone
}

TEST_F(SlotObjectsTest, ACertificateTakesItsPublicKeysIdOnceAndOnTheToken)
{
    const CK_BBOOL yes = CK_TRUE;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    const char name[] = "pair";
    const uint8_t certId[] = {9, 9};
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kCertificate, 8), Attr(CKA_CERTIFICATE_TYPE, &x509, 8),
                        Attr(CKA_TOKEN, &yes, 1), Attr(CKA_CONTAINER_NAME, name, sizeof name),
                        Attr(CKA_ID, certId, sizeof certId)};
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(slot_->CreateObject(t, 5, &cert, nullptr), CKR_OK);
    // The lookup returns the base type, while the member functions belong to the container class.
    // The cast gives null for any other kind of object, which the next line catches.
    auto *container = dynamic_cast<CP11Obj_Container *>(slot_->FindContainer(cert));
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->FindMember(cert), 3); // the exchange certificate
    // The key's place is taken by a cached object with the key's ID.
    const CK_OBJECT_HANDLE key = CreateData({5, 6, 7}, false);
    ASSERT_EQ(container->SetMember(1, key), CKR_OK);

    // Taken after all the setup, so that the difference below counts the writes of the
    // synchronisation alone.
    const size_t before = IndexWrites();
    EXPECT_EQ(slot_->SyncContainerIds(), CKR_OK);
    EXPECT_EQ(IdOf(cert), (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_EQ(IndexWrites(), before + 1);
    // The IDs agree by now, so a second run has nothing to change and must not write the index
    // again. Without that check every run would cost a token write.
    EXPECT_EQ(slot_->SyncContainerIds(), CKR_OK);
    EXPECT_EQ(IndexWrites(), before + 1);
    // The token holds the new ID: a reload from the token gives it.
    std::vector<uint8_t> record = RecordOf(*slot_->FindObject(cert));
    CK_ATTRIBUTE id{};
    ASSERT_TRUE(CP11ObjBase::FindInRecord(record.data(), record.size(), CKA_ID, &id));
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(id.pValue), static_cast<uint8_t *>(id.pValue) + id.ulValueLen),
              (std::vector<uint8_t>{5, 6, 7}));
}

TEST_F(SlotObjectsTest, AnObjectHeldOutsideTheCacheOutlivesDestroyDetachAndReload)
{
    const std::vector<uint8_t> id = {1, 2, 3};
    // The local shared pointer is a second owner beside the cache. Destroying the object drops the
    // cache's share, and the attributes stay readable for as long as this one lives.
    std::shared_ptr<CP11ObjBase> destroyed = slot_->FindObject(CreateData(id));
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(slot_->DestroyObject(destroyed->GetHandle(), nullptr), CKR_OK);
    EXPECT_EQ(destroyed->GetAttr(CKA_ID)->GetValueLen(), 3u);

    std::shared_ptr<CP11ObjBase> reloaded = slot_->FindObject(CreateData(id));
    const uint8_t so[] = {'8', '8', '8', '8', '8', '8', '8', '8'};
    ASSERT_EQ(Store()->ReInitToken(so, sizeof so, "again"), CKR_OK);
    // Initialising the token again empties the store, and the refresh then brings the cache into
    // line with it. The old handle finds nothing afterwards, while the pointer held here still
    // works.
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    EXPECT_FALSE(slot_->FindObject(reloaded->GetHandle()));
    EXPECT_EQ(reloaded->GetAttr(CKA_ID)->GetValueLen(), 3u);

    std::shared_ptr<CP11ObjBase> detached = slot_->FindObject(CreateData(id));
    // The hold is given up before the token is detached. The reset in TearDown then finds held_
    // already empty and does nothing.
    held_.reset();
    slot_->DetachToken(TokenDetach::Removed);
    EXPECT_TRUE(slot_->GetObjectMap().empty());
    EXPECT_EQ(detached->GetAttr(CKA_ID)->GetValueLen(), 3u);
}

TEST_F(SlotObjectsTest, AChangedRecordWithoutRoomLeavesTheOldOne)
{
    const CK_OBJECT_HANDLE h = CreateData({1});
    std::shared_ptr<CP11ObjBase> object = slot_->FindObject(h);
    const std::vector<uint8_t> index = token_->files.at(0xA001);
    // A copy, because the store's own path could change with the update; the comparison below
    // needs the place from before it.
    const CBuddyPath path = *Store()->GetPath(h);
    const std::vector<uint8_t> old = RecordOf(*object);

    const std::vector<uint8_t> huge(8000, 'x');
    // The object accepts the large value, since setting an attribute works on the cached copy. The
    // lack of room shows when the changed record needs a place on the token.
    ASSERT_EQ(object->SetAttributeValue(CKA_VALUE, huge.data(), huge.size()), CKR_OK);
    EXPECT_EQ(slot_->UpdateTokenObject(object.get()), CKR_DEVICE_MEMORY);
    // The commit succeeds because the refused update left nothing waiting to be written. Had it
    // freed the old place or staged a new one, the index or the path compared next would differ.
    EXPECT_EQ(Store()->Commit(), CKR_OK);
    EXPECT_EQ(token_->files.at(0xA001), index);
    EXPECT_EQ(Store()->GetPath(h)->GetOffset(), path.GetOffset());
    const auto &data = token_->files.at(0xA002);
    // Looks at the data file itself: the old record has to be intact where the index says it is,
    // not just listed there.
    EXPECT_TRUE(std::equal(old.begin(), old.end(), data.begin() + path.GetOffset()));
}

} // namespace

TEST_F(SlotObjectsTest, AChangeThatFailsLeavesTheObjectTheStoreAndTheTokenAsTheyWere)
{
    const char oldLabel[] = "old", newLabel[] = "new";
    const CK_BBOOL no = CK_FALSE;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    struct Case {
        const char *what;
        // Which write, counted from the moment it is set, the fake token fails; 0 fails none. A
        // change writes the record first and the index second, so 1 and 2 stop it before and after
        // the record has reached the token.
        int failWriteAt;
        std::vector<CK_ATTRIBUTE> change;
        CK_RV expected;
    };
    // The two rows with a good label ahead of a bad entry show that a change is all or nothing:
    // the label is acceptable by itself, yet it must not remain once the second entry is refused.
    const Case cases[] = {
        {"record write fails", 1, {Attr(CKA_LABEL, newLabel, 3)}, CKR_DEVICE_ERROR},
        {"index write fails", 2, {Attr(CKA_LABEL, newLabel, 3)}, CKR_DEVICE_ERROR},
        {"second entry unknown", 0, {Attr(CKA_LABEL, newLabel, 3), Attr(CKA_MODULUS, newLabel, 3)},
         CKR_TEMPLATE_INCOMPLETE},
        {"made a session object", 0, {Attr(CKA_LABEL, newLabel, 3), Attr(CKA_TOKEN, &no, 1)}, CKR_ATTRIBUTE_READ_ONLY},
        {"another class", 0, {Attr(CKA_CLASS, &certificateClass, sizeof certificateClass)}, CKR_ATTRIBUTE_READ_ONLY},
    };
    for (const Case &c : cases) {
        const CK_OBJECT_HANDLE h = CreateData({7});
        std::shared_ptr<CP11ObjBase> object = slot_->FindObject(h);
        ASSERT_EQ(object->SetAttributeValue(CKA_LABEL, oldLabel, 3), CKR_OK);
        // The old label is staged and committed first, so that the cached object, the store and
        // the token agree before the change is tried.
        ASSERT_EQ(slot_->UpdateTokenObject(object.get()), CKR_OK);
        ASSERT_EQ(Store()->Commit(), CKR_OK);
        const auto files = token_->files;
        const CBuddyPath pathBefore = *Store()->GetPath(h);

        token_->failWriteAt = c.failWriteAt;
        EXPECT_EQ(slot_->ChangeObject(*object, c.change.data(), c.change.size()), c.expected) << c.what;
        // Switched off again before the checks, because the objects created and destroyed below
        // have to be able to write.
        token_->failWriteAt = 0;
        // The cached object has to be put back as well. If it kept the new label, the slot would
        // show a value that the token does not have.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(object->GetAttr(CKA_LABEL)->GetValue()), 3), "old")
            << c.what;
        EXPECT_TRUE(object->IsTokenObject()) << c.what;
        // A record written before a failed index write lies in space the
        // token's index still lists as free.
        EXPECT_EQ(token_->files.at(0xA001), files.at(0xA001)) << c.what;
        EXPECT_EQ(Store()->GetPath(h)->GetOffset(), pathBefore.GetOffset()) << c.what;
        // The next commit, for another object, carries nothing of the failed change.
        const CK_OBJECT_HANDLE other = CreateData({8});
        const CBuddyPath path = *Store()->GetPath(h);
        const auto &zone = token_->files.at(0xA002);
        // Cuts the record out of the data file at the path the store gives now, so the label comes
        // from the token's bytes and not from the cached object.
        std::vector<uint8_t> record(zone.begin() + path.GetOffset(), zone.begin() + path.GetOffset() + path.GetLength());
        CK_ATTRIBUTE label{};
        ASSERT_TRUE(CP11ObjBase::FindInRecord(record.data(), record.size(), CKA_LABEL, &label)) << c.what;
        EXPECT_EQ(std::string(static_cast<const char *>(label.pValue), label.ulValueLen), "old") << c.what;
        EXPECT_EQ(slot_->DestroyObject(other, nullptr), CKR_OK);
        EXPECT_EQ(slot_->DestroyObject(h, nullptr), CKR_OK);
    }
}

TEST_F(SlotObjectsTest, AnAbandonedChangeReachesNoLaterCommit)
{
    const CK_OBJECT_HANDLE h = CreateData({1});
    std::shared_ptr<CP11ObjBase> object = slot_->FindObject(h);
    const auto files = token_->files;
    const char label[] = "staged";
    ASSERT_EQ(object->SetAttributeValue(CKA_LABEL, label, 6), CKR_OK);
    // The update only stages the new record; the token's files change at a commit. That gap is
    // what lets the change still be dropped.
    ASSERT_EQ(slot_->UpdateTokenObject(object.get()), CKR_OK);
    Store()->Abandon();
    // The count shows that the commit writes nothing at all, which the comparison of the files
    // alone would miss if it rewrote the same bytes.
    const size_t before = token_->writes.size();
    EXPECT_EQ(Store()->Commit(), CKR_OK);
    EXPECT_EQ(token_->writes.size(), before);
    EXPECT_EQ(token_->files, files);
}

namespace {

TEST_F(SlotObjectsTest, TwoObjectsMadeTogetherReachTheTokenBothOrNeither)
{
    const CK_BBOOL yes = CK_TRUE;
    const CK_OBJECT_CLASS unknown = 5;
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    // By the same sum as in the creation test, the larger value fills the free memory exactly when
    // stored alone. The first object takes 72 + 8 + 1 + 200 = 281 bytes of it, so the pair is 281
    // bytes over.
    const std::vector<uint8_t> small(200, 's'), tooLarge(info.ulFreePublicMemory - 3 * 24 - sizeof kData - 1, 'x');
    const std::vector<CK_ATTRIBUTE> first = {Attr(CKA_CLASS, &kData, sizeof kData), Attr(CKA_TOKEN, &yes, 1),
                                             Attr(CKA_VALUE, small.data(), small.size())};
    struct Case {
        const char *what;
        std::vector<CK_ATTRIBUTE> second;
        CK_RV expected;
    } cases[] = {
        {"a second template the slot refuses", {Attr(CKA_CLASS, &unknown, sizeof unknown)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        // It passes the free-memory check; with the first it no longer fits.
        {"a second object the zone no longer holds",
         {Attr(CKA_CLASS, &kData, sizeof kData), Attr(CKA_TOKEN, &yes, 1),
          Attr(CKA_VALUE, tooLarge.data(), tooLarge.size())},
         CKR_DEVICE_MEMORY},
        {"two that fit", first, CKR_OK},
    };
    // The free memory was read before the loop, so the refused pairs have to leave nothing behind
    // for the later rows to mean what they say. The pair that fits comes last and is not removed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t cached = Cache().size();
        const auto onToken = token_->files.at(0xA001);
        // Both start at a value other than zero, so that the zeros expected after a refusal prove
        // that the call cleared them, the first object's handle included.
        CK_OBJECT_HANDLE a = 99, b = 99;
        EXPECT_EQ(slot_->CreateObjectPair(first.data(), first.size(), nullptr, c.second.data(), c.second.size(),
                                          nullptr, &a, &b),
                  c.expected);
        if (c.expected != CKR_OK) {
            EXPECT_EQ(Cache().size(), cached);
            // In the refused rows the first template is good by itself, so an unchanged index
            // shows that the first object was not stored ahead of the second.
            EXPECT_EQ(token_->files.at(0xA001), onToken);
            EXPECT_EQ(a, 0u);
            EXPECT_EQ(b, 0u);
            continue;
        }
        EXPECT_TRUE(slot_->FindObject(a) && slot_->FindObject(b));
        EXPECT_NE(token_->files.at(0xA001), onToken);
    }
}

} // namespace
