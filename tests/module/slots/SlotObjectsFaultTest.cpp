// The slot's object operations against hostile templates, foreign records
// and objects held across a destroy: the cache and the token stay in step.
#include "BuildSettings.h"
#include "module/store/StoreTestSupport.h"
#include "objects/CP11Obj_Container.h"
#include "objects/ObjectSlotResolver.h"
#include "session/CSession.h"
#include "session/SessionHandle.h"
#include "store/InitialUserCredential.h"

using namespace storetest;

namespace {

const CK_OBJECT_CLASS kDataClass = CKO_DATA;
const CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    return {type, const_cast<void *>(value), length};
}

// The fixture's slot is the one its objects find, once it is set.
class Resolver : public IObjectSlotResolver {
public:
    explicit Resolver(CSlot **slot) : slot_(slot), previous_(SetObjectSlotResolver(this)) {}
    ~Resolver() override { SetObjectSlotResolver(previous_); }
    IObjectSlot *FindSlot(CK_SLOT_ID slotId) override
    {
        return *slot_ && slotId == (*slot_)->GetSlotId() ? *slot_ : nullptr;
    }

private:
    CSlot **slot_;
    IObjectSlotResolver *previous_;
};

// Entries in use of a zone's directory on the token.
size_t EntriesInUse(const std::vector<uint8_t> &index, int zone)
{
    size_t n = 0;
    for (size_t i = 0; i < DirEntries(zone); ++i)
        n += ReadEntry(index.data() + DirOffset(zone), i).length != 0;
    return n;
}

class SlotObjectsFaultTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // After the module environment, whose start installs its own.
        resolver_ = std::make_unique<Resolver>(&raw_);
    }
    void TearDown() override
    {
        held_.reset();
        raw_ = nullptr;
        resolver_.reset();
        StoreFixture::TearDown();
    }
    // Attaches and holds the slot; the resolver answers from now on unless
    // told otherwise.
    void AttachHeld(bool resolve = true)
    {
        ASSERT_EQ(Attach(), CKR_OK);
        if (resolve)
            raw_ = slot_.get();
        held_ = std::make_unique<SlotHeld>(slot_.get());
    }
    CK_OBJECT_HANDLE CreateData(const std::string &value)
    {
        const CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass), Attr(CKA_TOKEN, &yes, 1),
                            Attr(CKA_VALUE, value.data(), value.size())};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(slot_->CreateObject(t, 3, &handle, nullptr), CKR_OK);
        return handle;
    }
    // The bytes of the token's public record at a handle's path.
    std::vector<uint8_t> TokenRecord(CK_OBJECT_HANDLE handle)
    {
        const CBuddyPath *path = Store()->GetPath(handle);
        if (!path)
            return {};
        const auto &data = token_->files.at(path->GetZone() == 2 ? 0xA003 : 0xA002);
        return std::vector<uint8_t>(data.begin() + path->GetOffset(),
                                    data.begin() + path->GetOffset() + path->GetLength());
    }

    CSlot *raw_ = nullptr;
    std::unique_ptr<Resolver> resolver_;
    std::unique_ptr<SlotHeld> held_;
};

// The checks read one entry of a type; the object takes every entry. A
// second entry with another value would turn the object into what the
// checks refused.
TEST_F(SlotObjectsFaultTest, ATypeGivenTwiceWithTwoValuesIsInconsistent)
{
    AttachHeld();
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CP11Session readOnly(kSlotId, false, MaskHandle(5));
    struct Case {
        const char *what;
        std::vector<CK_ATTRIBUTE> t;
        CP11Session *session;
        CK_RV expected;
    } cases[] = {
        {"token flag false, then true, in a read-only session",
         {Attr(CKA_CLASS, &kDataClass, 8), Attr(CKA_TOKEN, &no, 1), Attr(CKA_TOKEN, &yes, 1)},
         &readOnly,
         CKR_TEMPLATE_INCONSISTENT},
        {"private flag false, then true, with nobody logged in",
         {Attr(CKA_CLASS, &kDataClass, 8), Attr(CKA_PRIVATE, &no, 1), Attr(CKA_PRIVATE, &yes, 1)},
         nullptr,
         CKR_TEMPLATE_INCONSISTENT},
        {"data, then certificate",
         {Attr(CKA_CLASS, &kDataClass, 8), Attr(CKA_TOKEN, &yes, 1), Attr(CKA_CLASS, &kCertificateClass, 8)},
         nullptr,
         CKR_TEMPLATE_INCONSISTENT},
        {"one value twice",
         {Attr(CKA_CLASS, &kDataClass, 8), Attr(CKA_TOKEN, &no, 1), Attr(CKA_TOKEN, &no, 1)},
         &readOnly,
         CKR_OK},
    };
    for (auto &c : cases) {
        const size_t cached = Cache().size();
        const size_t writes = token_->writes.size();
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(slot_->CreateObject(c.t.data(), c.t.size(), &handle, c.session), c.expected) << c.what;
        EXPECT_EQ(token_->writes.size(), writes) << c.what;
        if (c.expected != CKR_OK) {
            EXPECT_EQ(Cache().size(), cached) << c.what;
        }
    }
}

// A refresh that stops at a record it cannot load reports it; the next one
// tries again instead of answering CKR_OK with the zone's later records
// missing.
TEST_F(SlotObjectsFaultTest, ARefreshThatFailedIsTriedAgain)
{
    std::shared_ptr<CP11ObjBase> cert = MakeCert(kSlotId, nullptr);
    ASSERT_EQ(cert->SetHandle(1), CKR_OK);
    std::shared_ptr<CP11ObjBase> data = MakeData(kSlotId, false, "after the certificate", 2);
    PlaceRecord(files_, 1, 0, 0, RecordOf(*cert));
    PlaceRecord(files_, 1, 1, 400, RecordOf(*data));
    AttachHeld(false);

    // The certificate finds no slot to look its container up in.
    EXPECT_NE(slot_->RefreshObjects(), CKR_OK);
    raw_ = slot_.get();
    EXPECT_EQ(slot_->RefreshObjects(), CKR_OK);
    EXPECT_TRUE(slot_->FindObject(1));
    EXPECT_TRUE(slot_->FindObject(2));
}

// A record that no cached object stands for (a type this module passes over)
// keeps its handle: a new object never gets it.
TEST_F(SlotObjectsFaultTest, ANewObjectNeverTakesTheHandleOfARecordPassedOver)
{
    std::shared_ptr<CP11ObjBase> attributeCert = MakeCert(kSlotId, nullptr);
    const CK_CERTIFICATE_TYPE type = CKC_X_509_ATTR_CERT;
    ASSERT_EQ(attributeCert->SetAttributeValue(CKA_CERTIFICATE_TYPE, &type, sizeof type), CKR_OK);
    ASSERT_EQ(attributeCert->SetHandle(1), CKR_OK);
    PlaceRecord(files_, 1, 0, 0, RecordOf(*attributeCert));
    AttachHeld();
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    EXPECT_FALSE(slot_->FindObject(1));

    const CK_OBJECT_HANDLE handle = CreateData("new");
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, 1u);
}

// An object held through FindObject outlives its destroy; once its handle
// belongs to another object, writing the held one back must not replace
// that object's record.
TEST_F(SlotObjectsFaultTest, AHeldObjectWhoseHandleWasReusedIsNotWrittenBack)
{
    AttachHeld();
    const CK_OBJECT_HANDLE first = CreateData("first");
    std::shared_ptr<CP11ObjBase> held = slot_->FindObject(first);
    ASSERT_EQ(slot_->DestroyObject(first, nullptr), CKR_OK);
    const CK_OBJECT_HANDLE second = CreateData("second");
    ASSERT_EQ(second, first); // the store hands the handle out again
    const std::vector<uint8_t> index = token_->files.at(0xA001);
    const std::vector<uint8_t> record = TokenRecord(second);

    const std::string changed = "changed";
    CK_ATTRIBUTE change = {CKA_VALUE, const_cast<char *>(changed.data()), changed.size()};
    EXPECT_EQ(slot_->ChangeObject(*held, &change, 1), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(held->SetAttributeValue(CKA_VALUE, changed.data(), changed.size()), CKR_OK);
    EXPECT_EQ(slot_->UpdateTokenObject(held.get()), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Store()->Commit(), CKR_OK);
    EXPECT_EQ(token_->files.at(0xA001), index);
    EXPECT_EQ(TokenRecord(second), record);
    EXPECT_EQ(ValueOf(*slot_->FindObject(second)), "second");
}

// A container record in the private zone goes from the private zone with
// its last member, never from the public record at the same offset.
TEST_F(SlotObjectsFaultTest, APrivateContainerIsFreedInItsOwnZone)
{
    std::shared_ptr<CP11ObjBase> member = MakeData(kSlotId, true, "private member", 0x8001);
    auto container = std::make_shared<CP11Obj_Container>(kSlotId);
    ASSERT_EQ(container->InitDefaultAttributes(), CKR_OK);
    uint8_t members[CP11Obj_Container::kMemberListLength] = {};
    PutLe32(members, 0x8001);
    const char name[] = "private container";
    ASSERT_EQ(container->SetAttributeValue(CKA_VALUE, members, sizeof members), CKR_OK);
    ASSERT_EQ(container->SetAttributeValue(CKA_CONTAINER_NAME, name, sizeof name), CKR_OK);
    ASSERT_EQ(container->SetAttributeValue(CKA_PRIVATE, &kTrue, 1), CKR_OK);
    container->RefreshFlags();
    ASSERT_EQ(container->SetHandle(0x8002), CKR_OK);
    std::shared_ptr<CP11ObjBase> bystander = MakeData(kSlotId, false, "public bystander", 1);
    PlaceRecord(files_, 2, 0, 0, RecordOf(*member));
    PlaceRecord(files_, 2, 1, 200, RecordOf(*container));
    PlaceRecord(files_, 1, 0, 200, RecordOf(*bystander));
    AttachHeld();
    slot_->SetLoginState(kLoginUser);
    ASSERT_EQ(Store()->LoadPrivateObjects(false), CKR_OK);
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    ASSERT_EQ(slot_->FindContainer(0x8001), slot_->FindObject(0x8002).get());

    ASSERT_EQ(slot_->DestroyObject(0x8001, nullptr), CKR_OK);
    const std::vector<uint8_t> &index = token_->files.at(0xA001);
    EXPECT_EQ(EntriesInUse(index, 1), 1u);
    EXPECT_EQ(EntriesInUse(index, 2), 0u);
    EXPECT_TRUE(slot_->FindObject(1));
    EXPECT_FALSE(slot_->FindObject(0x8002));
}

// A re-initialisation whose index write reached the card with its answer
// lost fails; the token keeps the index every process still uses, so that
// no later commit pairs the emptied private directory with live objects.
TEST_F(SlotObjectsFaultTest, AReinitialisationThatFailsLeavesTheTokensIndex)
{
    PlaceRecord(files_, 1, 0, 0, RecordOf(*MakeData(kSlotId, false, "public", 1)));
    PlaceRecord(files_, 2, 0, 0, RecordOf(*MakeData(kSlotId, true, "private", 0x8001)));
    AttachHeld();
    const uint8_t credential[] = {VARNEX_INITIAL_USER_CREDENTIAL_BYTES};
    SetInitialUserCredential(credential, sizeof credential);
    const std::vector<uint8_t> before = token_->files.at(0xA001);
    const uint8_t so[] = {'8', '8', '8', '8', '8', '8', '8', '8'};

    token_->answerLostAt = 1;
    EXPECT_NE(Store()->ReInitToken(so, sizeof so, "lost"), CKR_OK);
    EXPECT_EQ(token_->files.at(0xA001), before);
}

} // namespace
