/*
 * Checks the byte record that stores a token object: Serialise writes it, Load reads it into
 * another object, and FindInRecord and ReadRecordHandle read the raw bytes without an object. A
 * record is a two-byte handle followed by entries of four-byte type, four-byte length and value,
 * low byte first. Objects start from Fresh, get their attributes and handle, pass through
 * SerialiseOf, and are then loaded or compared. Certificates also look up their slot while
 * loading, so the tests that load one successfully keep a FakeObjectSlot alive for kSlot.
 */
#include <gtest/gtest.h>

#include "module/objects/FakeObjectSlot.h"
#include "module/objects/ObjectTestHelpers.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"
#include "objects/IntegerAttributes.h"

namespace {

constexpr CK_SLOT_ID kSlot = 3;

// Copies the record out, so a test can keep it while the object is changed or written again. A
// failed write is reported but does not stop the test; with a null pointer the result is an empty
// vector.
std::vector<uint8_t> SerialiseOf(CP11ObjBase &object)
{
    const uint8_t *data = nullptr;
    CK_ULONG length = 0;
    EXPECT_TRUE(object.Serialise(&data, &length, 0));
    return data ? Bytes(data, length) : std::vector<uint8_t>{};
}

// Uses EXPECT because ASSERT needs a function that returns void. A failed set-up is therefore
// reported and the test goes on with the object.
template <typename T>
std::unique_ptr<T> Fresh()
{
    auto object = std::make_unique<T>(kSlot);
    EXPECT_EQ(object->InitDefaultAttributes(), CKR_OK);
    return object;
}

// Attributes as a record keeps them: integers by value, the rest by bytes.
void ExpectSameStoredAttributes(const CP11ObjBase &a, const CP11ObjBase &b)
{
    // With equal counts, finding each type of a in b is enough to show that the two sets match, so
    // one loop in one direction will do.
    ASSERT_EQ(a.GetAttributes().size(), b.GetAttributes().size());
    for (const auto &[type, attr] : a.GetAttributes()) {
        const CP11ObjAttr *other = b.GetAttr(type);
        ASSERT_NE(other, nullptr) << std::hex << type;
        // An integer may be eight bytes in memory and four after loading, so comparing bytes would
        // fail on equal values. An empty integer has no value to read and goes to the byte
        // comparison, which then checks that both are empty.
        if (IsIntegerAttributeType(type) && attr->GetValueLen())
            EXPECT_EQ(attr->GetULong(), other->GetULong()) << std::hex << type;
        else
            EXPECT_EQ(Bytes(attr->GetValue(), attr->GetValueLen()), Bytes(other->GetValue(), other->GetValueLen()))
                << std::hex << type;
    }
}

TEST(ObjectRecord, CertificateRecordLayout)
{
    // Load of a certificate finds its slot through the id kSlot. Without this object it would
    // return CKR_DEVICE_REMOVED, although the test body does not mention the variable again.
    FakeObjectSlot slot(kSlot);
    auto cert = Fresh<CP11Obj_Cert>();
    // Serialise refuses session objects, so the token flag has to be set before the record is
    // taken.
    ASSERT_EQ(cert->SetAttributeValue(CKA_TOKEN, &kYes, 1), CKR_OK);
    ASSERT_EQ(cert->SetHandle(0x0123), CKR_OK);
    std::vector<uint8_t> record = SerialiseOf(*cert);
    // Handle, then CKA_CLASS as 4 bytes; empty attributes, CKA_TOKEN and
    // CKA_PRIVATE are left out, CKA_CERTIFICATE_TYPE follows.
    ASSERT_GE(record.size(), 14u);
    // Handle 0x0123 is stored as 23 01. Then come type 0, length 4 and value 1 (CKO_CERTIFICATE),
    // which makes 2 + 4 + 4 + 4 = 14 bytes.
    EXPECT_EQ(Bytes(record.data(), 14), Hex("2301 00000000 04000000 01000000"));
    // Left uninitialised on purpose of the next checks: a miss must itself set the pointer to null
    // and the length to 0.
    CK_ATTRIBUTE found;
    EXPECT_FALSE(CP11ObjBase::FindInRecord(record.data(), record.size(), CKA_LABEL, &found));
    EXPECT_EQ(found.pValue, nullptr);
    EXPECT_EQ(found.ulValueLen, 0u);
    EXPECT_FALSE(CP11ObjBase::FindInRecord(record.data(), record.size(), CKA_TOKEN, &found));
    // The test never sets CKA_TRUSTED, so the 1 found here comes from the certificate's defaults.
    // A boolean takes one byte in the record, unlike an integer.
    ASSERT_TRUE(CP11ObjBase::FindInRecord(record.data(), record.size(), CKA_TRUSTED, &found));
    EXPECT_EQ(found.ulValueLen, 1u);
    EXPECT_EQ(static_cast<const uint8_t *>(found.pValue)[0], 1);
    uint16_t handle = 0;
    ASSERT_TRUE(CP11ObjBase::ReadRecordHandle(record.data(), record.size(), &handle));
    EXPECT_EQ(handle, 0x0123);
    // The handle needs two bytes, so a one-byte record has none to give.
    EXPECT_FALSE(CP11ObjBase::ReadRecordHandle(record.data(), 1, &handle));

    // The record carries neither CKA_TOKEN nor CKA_PRIVATE. Load makes the object a token object
    // and takes its privacy from the first argument, where true means public.
    auto loaded = Fresh<CP11Obj_Cert>();
    ASSERT_EQ(loaded->Load(true, record.data(), record.size()), CKR_OK);
    EXPECT_TRUE(loaded->IsTokenObject());
    EXPECT_FALSE(loaded->IsPrivate());
    EXPECT_EQ(loaded->GetHandle(), 0x0123u);
    // The loaded attribute keeps the four bytes of the record; GetULong widens them, so callers
    // should not assume a length of sizeof(CK_ULONG).
    EXPECT_EQ(loaded->GetAttr(CKA_CLASS)->GetValueLen(), 4u);
    EXPECT_EQ(loaded->GetAttr(CKA_CLASS)->GetULong(), CKO_CERTIFICATE);

    // The same bytes with the flag turned round give a private object, which shows that the caller
    // must remember this property outside the record.
    auto privateCopy = Fresh<CP11Obj_Cert>();
    ASSERT_EQ(privateCopy->Load(false, record.data(), record.size()), CKR_OK);
    EXPECT_TRUE(privateCopy->IsPrivate());
}

// The factory runs twice for a case, once for the object that is written and once for the one that
// is loaded, so it must build a new, equal object on each call.
struct RoundTripCase {
    const char *name;
    std::function<std::unique_ptr<CP11ObjBase>()> make;
};

TEST(ObjectRecord, EveryClassRoundTrips)
{
    // Needed by the certificate case. The slot holds no container, so nothing replaces the trust
    // flag that the case sets to false.
    FakeObjectSlot slot(kSlot);
    static const char label[] = "my label";
    static const uint8_t id[] = {0x0A, 0x0B};
    static const uint8_t value[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    static const uint8_t members[24] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x80, 0, 0};
    // Forty characters and the terminating zero make the 41 bytes passed as CKA_CONTAINER_NAME
    // below.
    static const char name[] = "0123456789ABCDEF0123456789ABCDEF01234567";
    static const uint8_t vendor[] = {0xDE, 0xAD};
    static const CK_MECHANISM_TYPE mechanism = CKM_SHA_1;
    // Passed below with a length of 8, which relies on CK_ULONG being eight bytes wide.
    static const CK_OBJECT_CLASS mechClass = CKO_MECHANISM;

    const RoundTripCase cases[] = {
        {"certificate",
         [] {
             std::unique_ptr<CP11ObjBase> o = Fresh<CP11Obj_Cert>();
             // Mixes a boolean, texts, raw bytes and a vendor type, so the round trip covers a
             // type the class has no default for as well as its own.
             CK_ATTRIBUTE t[] = {Attr(CKA_TOKEN, &kYes, 1), Attr(CKA_LABEL, label, 8), Attr(CKA_ID, id, 2),
                                 Attr(CKA_VALUE, value, 5), Attr(CKA_TRUSTED, &kNo, 1), Attr(0x80005555UL, vendor, 2)};
             EXPECT_EQ(o->SetAttributes(t, 6), CKR_OK);
             return o;
         }},
        {"container",
         [] {
             std::unique_ptr<CP11ObjBase> o = Fresh<CP11Obj_Container>();
             // CKA_TOKEN is not set here although only token objects can be written: the
             // container's defaults must already make it one.
             CK_ATTRIBUTE t[] = {Attr(CKA_VALUE, members, 24), Attr(CKA_CONTAINER_NAME, name, 41)};
             EXPECT_EQ(o->SetAttributes(t, 2), CKR_OK);
             return o;
         }},
        {"data",
         [] {
             std::unique_ptr<CP11ObjBase> o = Fresh<CP11Obj_Data>();
             // The private case of the table: its record is loaded with false as the first
             // argument.
             CK_ATTRIBUTE t[] = {Attr(CKA_TOKEN, &kYes, 1), Attr(CKA_PRIVATE, &kYes, 1),
                                 Attr(CKA_APPLICATION, label, 3), Attr(CKA_VALUE, value, 5),
                                 Attr(CKA_MODIFIABLE, &kNo, 1)};
             EXPECT_EQ(o->SetAttributes(t, 5), CKR_OK);
             return o;
         }},
        {"mechanism",
         [] {
             std::unique_ptr<CP11ObjBase> o = Fresh<CP11Obj_Mech>();
             // The mechanism's defaults have neither CKA_TOKEN nor CKA_PRIVATE, and Load refuses
             // an object that lacks them, so both are given here.
             CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &mechClass, 8), Attr(CKA_MECHANISM_TYPE, &mechanism, 8),
                                 Attr(CKA_TOKEN, &kYes, 1), Attr(CKA_PRIVATE, &kNo, 1)};
             EXPECT_EQ(o->SetAttributes(t, 4), CKR_OK);
             return o;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CP11ObjBase> original = c.make();
        // Set on the original only, so the handle seen later on the loaded object can only have
        // come from the record.
        ASSERT_EQ(original->SetHandle(0x1234), CKR_OK);
        std::vector<uint8_t> record = SerialiseOf(*original);

        // A fresh object of the class with the flags the record does not carry.
        std::unique_ptr<CP11ObjBase> loaded = c.make();
        // The argument means public, hence the negation. Passing IsPrivate() unchanged would swap
        // the two kinds.
        ASSERT_EQ(loaded->Load(!original->IsPrivate(), record.data(), record.size()), CKR_OK);
        ExpectSameStoredAttributes(*original, *loaded);
        EXPECT_EQ(loaded->GetHandle(), 0x1234u);
        EXPECT_EQ(loaded->IsPrivate(), original->IsPrivate());
        // Writing the loaded object again must give the same bytes, so loading and saving
        // repeatedly does not alter a stored record.
        EXPECT_EQ(SerialiseOf(*loaded), record);
    }
}

TEST(ObjectRecord, MechanismRecordNeedsTokenAndPrivateToLoad)
{
    // Its defaults lack CKA_TOKEN and CKA_PRIVATE, so a bare one cannot take a record.
    auto mech = Fresh<CP11Obj_Mech>();
    // A record of just a handle is valid, as the damaged-record table shows with a data object, so
    // the refusal here is due to the object and not to the bytes.
    const std::vector<uint8_t> record = Hex("0100");
    EXPECT_EQ(mech->Load(true, record.data(), record.size()), CKR_TEMPLATE_INCOMPLETE);
}

TEST(ObjectRecord, UnknownTypesAndOptionalAttributesInRecords)
{
    FakeObjectSlot slot(kSlot);
    // Handle 5, CKA_CHECK_VALUE (optional for certificates), a vendor type.
    const std::vector<uint8_t> record = Hex("0500 90000000 02000000 abcd 34120080 01000000 ee");
    auto cert = Fresh<CP11Obj_Cert>();
    ASSERT_EQ(cert->Load(true, record.data(), record.size()), CKR_OK);
    // A type the class does not know is added to the object instead of being dropped or refused.
    ASSERT_NE(cert->GetAttr(0x80001234UL), nullptr);
    // GetAttr finds optional attributes too, but GetAttributes does not list them. Code that walks
    // GetAttributes will miss them.
    EXPECT_EQ(cert->GetAttr(CKA_CHECK_VALUE)->GetValueLen(), 2u);
    EXPECT_EQ(cert->GetAttributes().count(CKA_CHECK_VALUE), 0u);

    std::vector<uint8_t> rewritten = SerialiseOf(*cert);
    CK_ATTRIBUTE found;
    // The unknown type survives a rewrite while the optional attribute does not, so loading and
    // saving this record loses CKA_CHECK_VALUE.
    EXPECT_TRUE(CP11ObjBase::FindInRecord(rewritten.data(), rewritten.size(), 0x80001234UL, &found));
    EXPECT_FALSE(CP11ObjBase::FindInRecord(rewritten.data(), rewritten.size(), CKA_CHECK_VALUE, &found));
}

// Two separate limits are checked on both sides: 254 attributes pass and 255 fail, and a counted
// size of 65535 passes and 65536 fails.
TEST(ObjectRecord, WriterLimits)
{
    auto session = Fresh<CP11Obj_Data>();
    const uint8_t *data = nullptr;
    CK_ULONG length = 0;
    EXPECT_FALSE(session->Serialise(&data, &length, 0)); // session object

    auto many = Fresh<CP11Obj_Data>();
    ASSERT_EQ(many->SetAttributeValue(CKA_TOKEN, &kYes, 1), CKR_OK);
    // Using the current size as part of the type makes each type new, so the count grows by one
    // per round. The added attributes are empty and would be left out of the record, yet they
    // count towards the limit.
    while (many->GetAttributes().size() < 254) {
        CK_ATTRIBUTE a = Attr(0x80100000UL + many->GetAttributes().size(), nullptr, 0);
        ASSERT_EQ(many->SetAttributes(&a, 1), CKR_OK);
    }
    EXPECT_TRUE(many->Serialise(&data, &length, 0));
    // Lies outside the range used by the loop, so it is added as number 255 and does not replace
    // an existing attribute.
    CK_ATTRIBUTE one = Attr(0x80200000UL, nullptr, 0);
    ASSERT_EQ(many->SetAttributes(&one, 1), CKR_OK);
    EXPECT_FALSE(many->Serialise(&data, &length, 0));

    // The bound counts the entries of every attribute, left-out ones too.
    auto big = Fresh<CP11Obj_Data>();
    ASSERT_EQ(big->SetAttributeValue(CKA_TOKEN, &kYes, 1), CKR_OK);
    size_t fixed = 2 + 8; // header and the CKA_VALUE entry's own header
    // Uses the lengths in memory, because the bound does: CKA_CLASS counts with its full length
    // here, not with the four bytes that are written.
    for (const auto &[type, attr] : big->GetAttributes())
        fixed += type == CKA_VALUE ? 0 : 8 + attr->GetValueLen();
    // With the whole vector the counted size is exactly 65536. One byte less gives 65535, which
    // passes, although the record written is only 65489 bytes long.
    std::vector<uint8_t> value(65536 - fixed, 0x55);
    ASSERT_EQ(big->SetAttributeValue(CKA_VALUE, value.data(), value.size() - 1), CKR_OK);
    EXPECT_TRUE(big->Serialise(&data, &length, 0));
    // Left out: CKA_TOKEN, CKA_PRIVATE, three empty values; CKA_CLASS shrinks to 4 bytes.
    EXPECT_EQ(length, 65535u - 9 - 9 - 3 * 8 - 4);
    // One more byte brings the count to 65536. It is refused even though the record itself would
    // still be well below that size.
    ASSERT_EQ(big->SetAttributeValue(CKA_VALUE, value.data(), value.size()), CKR_OK);
    EXPECT_FALSE(big->Serialise(&data, &length, 0));
    EXPECT_FALSE(big->Serialise(nullptr, &length, 0));
}

// An integer attribute may be held in fewer bytes than the record uses. The writer extends it with
// zeros, so 07 becomes 07 00 00 00 and can be loaded again, whereas a shorter integer entry would
// be refused.
TEST(ObjectRecord, ShortIntegerIsWrittenAsFourBytes)
{
    auto object = Fresh<CP11Obj_Data>();
    const uint8_t oneByte = 7;
    CK_ATTRIBUTE t[] = {Attr(CKA_TOKEN, &kYes, 1), Attr(CKA_VALUE_LEN, &oneByte, 1)};
    ASSERT_EQ(object->SetAttributes(t, 2), CKR_OK);
    std::vector<uint8_t> record = SerialiseOf(*object);
    CK_ATTRIBUTE found;
    ASSERT_TRUE(CP11ObjBase::FindInRecord(record.data(), record.size(), CKA_VALUE_LEN, &found));
    EXPECT_EQ(Bytes(found.pValue, found.ulValueLen), Hex("07000000"));
}

TEST(ObjectRecord, DamagedRecordsAreRefused)
{
    auto source = Fresh<CP11Obj_Data>();
    const uint8_t value[] = {1, 2, 3};
    CK_ATTRIBUTE t[] = {Attr(CKA_TOKEN, &kYes, 1), Attr(CKA_VALUE, value, 3)};
    ASSERT_EQ(source->SetAttributes(t, 2), CKR_OK);
    ASSERT_EQ(source->SetHandle(9), CKR_OK);
    const std::vector<uint8_t> good = SerialiseOf(*source);
    // Entries in type order: CKA_CLASS (12 bytes), CKA_VALUE (11), CKA_MODIFIABLE (9).
    ASSERT_EQ(good.size(), 2u + 12 + 9 + 11);

    // Every cut inside an entry fails the record; cuts between entries leave a shorter, whole record.
    for (size_t cut = 1; cut < good.size(); ++cut) {
        // The entries end at 2 + 12 = 14 and 14 + 11 = 25, and 2 is the bare handle. A cut at 1 is
        // damage as well, since it splits the handle.
        const bool boundary = cut == 2 || cut == 14 || cut == 25;
        auto object = Fresh<CP11Obj_Data>();
        EXPECT_EQ(object->Load(true, good.data(), cut), boundary ? CKR_OK : CKR_DATA_INVALID) << cut;
    }

    struct Case {
        const char *name;
        std::vector<uint8_t> record;
        CK_RV expected;
    };
    // A length of ffffffff checks that adding it to the offset cannot wrap round and look small.
    // For integers, two bytes are too few but eight are accepted. Handle 0xFFFF is well-formed
    // data but not a permitted handle, hence the different error.
    const Case cases[] = {
        {"length past the end", Hex("0100 11000000 ffffffff 41"), CKR_DATA_INVALID},
        {"length one past the end", Hex("0100 11000000 02000000 41"), CKR_DATA_INVALID},
        {"integer of two bytes", Hex("0100 00000000 02000000 0100"), CKR_DATA_INVALID},
        {"integer of eight bytes keeps four", Hex("0100 00000000 08000000 0000000001000000"), CKR_OK},
        {"handle 0xFFFF", Hex("ffff"), CKR_ARGUMENTS_BAD},
        {"handle only", Hex("0100"), CKR_OK},
    };
    for (const auto &c : cases) {
        // A new object for each row keeps one Load from affecting the next.
        auto object = Fresh<CP11Obj_Data>();
        EXPECT_EQ(object->Load(true, c.record.data(), c.record.size()), c.expected) << c.name;
    }
    auto object = Fresh<CP11Obj_Data>();
    // A null pointer or a zero length is an error of the caller and has its own code, distinct
    // from a record that is cut short.
    EXPECT_EQ(object->Load(true, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(object->Load(true, good.data(), 0), CKR_ARGUMENTS_BAD);

    // FindInRecord stops at the damage.
    const std::vector<uint8_t> damaged = Hex("0100 03000000 ff000000 00");
    CK_ATTRIBUTE found;
    // The damaged entry is itself of type CKA_LABEL (3), but claims 255 bytes where one is left. A
    // matching type is not enough: the value must fit before it is returned.
    EXPECT_FALSE(CP11ObjBase::FindInRecord(damaged.data(), damaged.size(), CKA_LABEL, &found));
}

TEST(ObjectRecord, CertificateLoadPassesDamageOnAndTakesItsContainersName)
{
    FakeObjectSlot slot(kSlot);
    auto cert = Fresh<CP11Obj_Cert>();
    const char ownName[] = "OWN";
    CK_ATTRIBUTE t[] = {Attr(CKA_TOKEN, &kYes, 1), Attr(CKA_TRUSTED, &kNo, 1), Attr(CKA_CONTAINER_NAME, ownName, 4)};
    ASSERT_EQ(cert->SetAttributes(t, 3), CKR_OK);
    // Must equal the member value in the container below, since that is how the certificate is
    // recognised as listed.
    ASSERT_EQ(cert->SetHandle(0x22), CKR_OK);
    std::vector<uint8_t> record = SerialiseOf(*cert);

    // Not listed: the record's values stay.
    auto alone = Fresh<CP11Obj_Cert>();
    ASSERT_EQ(alone->Load(true, record.data(), record.size()), CKR_OK);
    // The slot has no container yet, so this object has to be loaded before slot.Add further down.
    EXPECT_FALSE(alone->GetAttr(CKA_TRUSTED)->GetBool());
    EXPECT_EQ(Bytes(alone->GetAttr(CKA_CONTAINER_NAME)->GetValue(), 4), Bytes(ownName, 4));

    // Listed at position 3 of a container.
    auto container = Fresh<CP11Obj_Container>();
    // The 0x22 at offset 8 is the certificate's handle; the remaining bytes are zero.
    const uint8_t members[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0};
    const char containerName[] = "ABCD";
    CK_ATTRIBUTE c[] = {Attr(CKA_VALUE, members, 24), Attr(CKA_CONTAINER_NAME, containerName, 5)};
    ASSERT_EQ(container->SetAttributes(c, 2), CKR_OK);
    // Adds the container under its own handle, 0x40, which is unrelated to the handles it lists.
    // The local pointer is empty after the move.
    slot.Add(0x40, std::move(container));
    auto listed = Fresh<CP11Obj_Cert>();
    ASSERT_EQ(listed->Load(true, record.data(), record.size()), CKR_OK);
    // The same record now gives other values: being listed turns trust on and replaces the stored
    // name, so the container overrides the record.
    EXPECT_TRUE(listed->GetAttr(CKA_TRUSTED)->GetBool());
    EXPECT_EQ(Bytes(listed->GetAttr(CKA_CONTAINER_NAME)->GetValue(), 5), Bytes(containerName, 5));

    // A damaged record reaches the caller instead of a half-loaded success.
    auto damaged = Fresh<CP11Obj_Cert>();
    // Dropping one byte leaves the last entry short. The container still lists this certificate,
    // but the lookup must not hide the error.
    EXPECT_EQ(damaged->Load(true, record.data(), record.size() - 1), CKR_DATA_INVALID);
}

// No FakeObjectSlot is declared, so kSlot leads nowhere. The load fails for that reason alone,
// which a caller can tell apart from a damaged record by the code.
TEST(ObjectRecord, CertificateLoadNeedsItsSlot)
{
    auto cert = Fresh<CP11Obj_Cert>();
    const std::vector<uint8_t> record = Hex("0700");
    EXPECT_EQ(cert->Load(true, record.data(), record.size()), CKR_DEVICE_REMOVED);
}

} // namespace
