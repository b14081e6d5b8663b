/*
 * Checks the certificate, container, data and mechanism objects: their defaults, their container
 * names, and how certificates, keys and containers refer to each other. A certificate's name is
 * kept from the template or derived by SHA-1 from its ID or RSA modulus, and MatchKeyPair then
 * looks in the slot for a key with the same name and modulus. A container keeps its member handles
 * in CKA_VALUE and turns them into objects through the slot. Tests that need a slot create a
 * FakeObjectSlot, which is the installed resolver for as long as it lives.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "module/objects/FakeObjectSlot.h"
#include "module/objects/ObjectTestHelpers.h"
#include "module/objects/TestCertificates.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"
#include "objects/ContainerName.h"
#include "objects/KeySpec.h"

namespace {

constexpr CK_SLOT_ID kSlot = 4;

// The name as OpenSSL computes it: 40 upper-case digits and a zero byte.
std::vector<uint8_t> ExpectedName(const std::vector<uint8_t> &data)
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), digest);
    std::vector<uint8_t> name;
    // Room for two digits and the zero byte that snprintf adds; just the digits are kept, so 0x0A
    // becomes "0A".
    char digits[3];
    for (uint8_t b : digest) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        name.push_back(static_cast<uint8_t>(digits[0]));
        name.push_back(static_cast<uint8_t>(digits[1]));
    }
    // The zero byte is part of the stored value, so a derived name is 41 bytes long.
    name.push_back(0);
    return name;
}

// A missing attribute and an empty one both come back as an empty vector, so this cannot tell them
// apart.
std::vector<uint8_t> ValueOf(const CP11ObjBase &object, CK_ATTRIBUTE_TYPE type)
{
    const CP11ObjAttr *attr = object.GetAttr(type);
    return attr ? Bytes(attr->GetValue(), attr->GetValueLen()) : std::vector<uint8_t>{};
}

struct DefaultsCase {
    std::function<std::unique_ptr<CP11ObjBase>()> make;
    const char *typeName;
    // Counts what GetAttributes returns, which leaves out optional attributes such as a
    // certificate's CKA_CHECK_VALUE.
    size_t rows;
    CK_ULONG cls;
    bool token;
};

TEST(ObjectClasses, DefaultTemplatesAndTypeNames)
{
    const DefaultsCase cases[] = {
        {[] { return std::make_unique<CP11Obj_Cert>(kSlot); }, "Certificate Object", 13, CKO_CERTIFICATE, false},
        {[] { return std::make_unique<CP11Obj_Container>(kSlot); }, "Container Object", 5, CKO_CONTAINER, true},
        {[] { return std::make_unique<CP11Obj_Data>(kSlot); }, "Data Object", 8, CKO_DATA, false},
    };
    for (const auto &c : cases) {
        auto object = c.make();
        EXPECT_EQ(object->GetTypeName(), c.typeName);
        ASSERT_EQ(object->InitDefaultAttributes(), CKR_OK);
        EXPECT_EQ(object->GetAttributes().size(), c.rows) << c.typeName;
        EXPECT_EQ(object->GetAttr(CKA_CLASS)->GetValueLen(), 8u);
        EXPECT_EQ(object->GetAttr(CKA_CLASS)->GetULong(), c.cls);
        EXPECT_EQ(object->IsTokenObject(), c.token);
        EXPECT_FALSE(object->IsPrivate());
        EXPECT_EQ(object->GetSlotId(), kSlot);
    }
    // Kept out of the table because a mechanism object has no CKA_CLASS by default, and the loop
    // would dereference a null attribute.
    CP11Obj_Mech mech(kSlot);
    EXPECT_EQ(mech.GetTypeName(), "Mech Object");
    ASSERT_EQ(mech.InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(mech.GetAttributes().size(), 1u);
    EXPECT_TRUE(mech.IsPrivate()); // the constructor's value stands without CKA_PRIVATE

    CP11Obj_Cert cert(kSlot);
    ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(cert.GetAttr(CKA_CERTIFICATE_CATEGORY)->GetValueLen(), 8u);
    EXPECT_TRUE(cert.GetAttr(CKA_TRUSTED)->GetBool());
    ASSERT_NE(cert.GetAttr(CKA_CHECK_VALUE), nullptr);
}

TEST(ObjectClasses, ContainerNameFromSha1)
{
    const std::vector<uint8_t> id = {0x0A, 0x0B};
    uint8_t name[kContainerNameLength];
    ASSERT_TRUE(DeriveContainerName(id.data(), 2, name));
    EXPECT_EQ(Bytes(name, sizeof name), ExpectedName(id));
}

TEST(ObjectClasses, CertificateNamedFromIdUnlessItHasAName)
{
    const std::vector<uint8_t> id = {0x0A, 0x0B};
    struct Case {
        const char *name;
        std::vector<uint8_t> given;
        std::vector<uint8_t> expected;
    };
    // A one-byte value has room for the terminating zero and no character, so it is treated as no
    // name; two bytes make the shortest name that is kept.
    const Case cases[] = {
        {"no name", {}, ExpectedName(id)},
        {"one byte counts as none", {0}, ExpectedName(id)},
        {"two bytes stay", {'A', 0}, {'A', 0}},
    };
    for (const auto &c : cases) {
        CP11Obj_Cert cert(kSlot);
        ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
        CK_ATTRIBUTE t[] = {Attr(CKA_ID, id.data(), 2), Attr(CKA_CONTAINER_NAME, c.given.data(), c.given.size())};
        ASSERT_EQ(cert.SetAttributesAndName(t, 2), CKR_OK) << c.name;
        EXPECT_EQ(ValueOf(cert, CKA_CONTAINER_NAME), c.expected) << c.name;
    }
    // With no name, ID or certificate value there is nothing to derive a name from, so the call
    // fails.
    CP11Obj_Cert noId(kSlot);
    ASSERT_EQ(noId.InitDefaultAttributes(), CKR_OK);
    const char label[] = "x";
    CK_ATTRIBUTE t = Attr(CKA_LABEL, label, 1);
    EXPECT_EQ(noId.SetAttributesAndName(&t, 1), CKR_TEMPLATE_INCOMPLETE);
}

TEST(ObjectClasses, CertificateNamedFromItsRsaModulus)
{
    const TestCertificate rsa = MakeTestCertificate(true);
    CP11Obj_Cert cert(kSlot);
    ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
    ASSERT_EQ(cert.SetAttributeValue(CKA_VALUE, rsa.der.data(), rsa.der.size()), CKR_OK);
    // No ID is set here, so the name has to come from the modulus inside the certificate.
    ASSERT_EQ(cert.MakeContainerName(), CKR_OK);
    EXPECT_EQ(ValueOf(cert, CKA_CONTAINER_NAME), ExpectedName(rsa.modulus));

    const TestCertificate ec = MakeTestCertificate(false);
    const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    // A certificate without an RSA key and bytes that are no certificate fail with the same code.
    for (const auto *value : {&ec.der, &garbage}) {
        CP11Obj_Cert other(kSlot);
        ASSERT_EQ(other.InitDefaultAttributes(), CKR_OK);
        ASSERT_EQ(other.SetAttributeValue(CKA_VALUE, value->data(), value->size()), CKR_OK);
        EXPECT_EQ(other.MakeContainerName(), CKR_TEMPLATE_INCONSISTENT);
    }
}

// A null usage leaves the usage attribute out altogether, which differs from one set to false. A
// private key carries it as CKA_DECRYPT, any other class as CKA_ENCRYPT.
std::unique_ptr<CP11ObjBase> MakeKey(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, const std::vector<uint8_t> &modulus,
                                     const std::vector<uint8_t> &name, const CK_BBOOL *usage)
{
    // A stand-in with a key's attributes; the key classes come later.
    auto key = std::make_unique<CP11Obj_Data>(kSlot);
    EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
    std::vector<CK_ATTRIBUTE> t = {
        Attr(CKA_CLASS, &cls, sizeof cls),
        Attr(CKA_KEY_TYPE, &keyType, sizeof keyType),
        Attr(CKA_MODULUS, modulus.data(), modulus.size()),
        Attr(CKA_CONTAINER_NAME, name.data(), name.size()),
    };
    if (usage)
        t.push_back(Attr(cls == CKO_PRIVATE_KEY ? CKA_DECRYPT : CKA_ENCRYPT, usage, 1));
    // The template points at this function's own parameters, so the object must hold its own
    // copies by the time it is returned.
    EXPECT_EQ(key->SetAttributes(t.data(), t.size()), CKR_OK);
    return key;
}

TEST(ObjectClasses, KeySpecTable)
{
    const std::vector<uint8_t> none;
    struct Case {
        CK_OBJECT_CLASS cls;
        const CK_BBOOL *usage;
        uint32_t keySpec;
    };
    // Keys that may encrypt or decrypt give 1 (public) and 2 (private); with the usage false they
    // give 4 and 5. A key without the attribute gives 0, and so does a class that is not a key,
    // whatever its usage says.
    const Case cases[] = {
        {CKO_PUBLIC_KEY, &kYes, 1}, {CKO_PRIVATE_KEY, &kYes, 2}, {CKO_PUBLIC_KEY, &kNo, 4},
        {CKO_PRIVATE_KEY, &kNo, 5}, {CKO_PRIVATE_KEY, nullptr, 0}, {CKO_CERTIFICATE, &kYes, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KeySpecOf(*MakeKey(c.cls, CKK_RSA, none, none, c.usage)), c.keySpec) << c.cls;
}

TEST(ObjectClasses, MatchKeyPairFindsThePositionOfTheRsaKey)
{
    const TestCertificate rsa = MakeTestCertificate(true);
    const std::vector<uint8_t> name = {'N', 0};
    const std::vector<uint8_t> otherName = {'M', 0};
    struct Case {
        const char *what;
        std::function<void(FakeObjectSlot &)> fill;
        uint32_t position;
    };
    // Exchange keys, with key spec 1 or 2, lead to position 3; signature keys, with 4 or 5, lead
    // to position 6. Name, modulus and the RSA key type must all agree, and the failing rows
    // change one of them at a time. Zero means no match.
    const Case cases[] = {
        {"signature private key", [&](FakeObjectSlot &s) { s.Add(1, MakeKey(CKO_PRIVATE_KEY, CKK_RSA, rsa.modulus, name, &kNo)); }, 6},
        {"exchange private key", [&](FakeObjectSlot &s) { s.Add(1, MakeKey(CKO_PRIVATE_KEY, CKK_RSA, rsa.modulus, name, &kYes)); }, 3},
        {"exchange public key", [&](FakeObjectSlot &s) { s.Add(1, MakeKey(CKO_PUBLIC_KEY, CKK_RSA, rsa.modulus, name, &kYes)); }, 3},
        {"key spec 0 lets the walk go on",
         [&](FakeObjectSlot &s) {
             // The fake slot visits objects in handle order, so this key comes first. It matches
             // in name and modulus but has key spec 0, so the search must continue to handle 2.
             s.Add(1, MakeKey(CKO_PRIVATE_KEY, CKK_RSA, rsa.modulus, name, nullptr));
             s.Add(2, MakeKey(CKO_PUBLIC_KEY, CKK_RSA, rsa.modulus, name, &kNo));
         },
         6},
        {"other name", [&](FakeObjectSlot &s) { s.Add(1, MakeKey(CKO_PRIVATE_KEY, CKK_RSA, rsa.modulus, otherName, &kNo)); }, 0},
        {"other modulus", [&](FakeObjectSlot &s) { s.Add(1, MakeKey(CKO_PRIVATE_KEY, CKK_RSA, name, name, &kNo)); }, 0},
        {"not RSA", [&](FakeObjectSlot &s) { s.Add(1, MakeKey(CKO_PRIVATE_KEY, CKK_EC, rsa.modulus, name, &kNo)); }, 0},
        {"no key", [](FakeObjectSlot &) {}, 0},
    };
    for (const auto &c : cases) {
        // Each case gets a slot of its own, and its destructor restores the previous resolver.
        // That is why the certificate after the loop finds no slot.
        FakeObjectSlot slot(kSlot);
        c.fill(slot);
        CP11Obj_Cert cert(kSlot);
        ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
        CK_ATTRIBUTE t[] = {Attr(CKA_VALUE, rsa.der.data(), rsa.der.size()),
                            Attr(CKA_CONTAINER_NAME, name.data(), name.size())};
        ASSERT_EQ(cert.SetAttributes(t, 2), CKR_OK);
        EXPECT_EQ(cert.MatchKeyPair(), c.position) << c.what;
    }
    // Without its slot nothing matches.
    CP11Obj_Cert orphan(kSlot);
    ASSERT_EQ(orphan.InitDefaultAttributes(), CKR_OK);
    ASSERT_EQ(orphan.SetAttributeValue(CKA_VALUE, rsa.der.data(), rsa.der.size()), CKR_OK);
    EXPECT_EQ(orphan.MatchKeyPair(), 0u);
}

TEST(ObjectClasses, ContainerMemberList)
{
    CP11Obj_Container container(kSlot);
    // Without the defaults there is no list attribute at all, which is reported differently from a
    // list that is present but empty.
    EXPECT_EQ(container.SetMember(1, 5), CKR_TEMPLATE_INCOMPLETE);
    ASSERT_EQ(container.InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(container.SetMember(1, 5), CKR_TEMPLATE_INCONSISTENT); // empty list

    // Six handles of four bytes need 24 bytes. With 20 the list is rejected as a whole: even
    // position 1, whose bytes are there and not zero, reads as 0.
    const uint8_t twenty[20] = {1};
    ASSERT_EQ(container.SetAttributeValue(CKA_VALUE, twenty, sizeof twenty), CKR_OK);
    for (int position = 1; position <= 6; ++position)
        EXPECT_EQ(container.GetMember(position), 0u);
    EXPECT_EQ(container.SetMember(2, 5), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_FALSE(container.HasMembers());

    const uint8_t empty[24] = {};
    ASSERT_EQ(container.SetAttributeValue(CKA_VALUE, empty, sizeof empty), CKR_OK);
    EXPECT_FALSE(container.HasMembers());
    const uint8_t *buffer = container.GetAttr(CKA_VALUE)->GetValue();
    ASSERT_EQ(container.SetMember(2, 0x8001), CKR_OK);
    // The same handle now sits at positions 2 and 5, and FindMember below must report the lower
    // one.
    ASSERT_EQ(container.SetMember(5, 0x8001), CKR_OK);
    ASSERT_EQ(container.SetMember(6, 0x1234567890ULL), CKR_OK); // low 32 bits
    EXPECT_EQ(container.GetAttr(CKA_VALUE)->GetValue(), buffer); // changed in place
    EXPECT_TRUE(container.HasMembers());
    EXPECT_EQ(container.FindMember(0x8001), 2);
    EXPECT_EQ(container.FindMember(0x4444), 0);
    EXPECT_EQ(container.GetMember(6), 0x34567890u);
    // Positions run from 1 to 6; one beyond them reads as 0, just like an unused position.
    EXPECT_EQ(container.GetMember(7), 0u);

    uint8_t list[24];
    CK_ULONG length = 0;
    ASSERT_TRUE(container.GetMembers(list, &length));
    EXPECT_EQ(length, 24u);
    // Position 2 starts at byte (2 - 1) * 4 = 4, and handles are stored little-endian, so 0x8001
    // becomes 01 80 00 00.
    EXPECT_EQ(Bytes(list + 4, 4), Hex("01800000"));
}

TEST(ObjectClasses, ContainerNameAndMemberObjects)
{
    FakeObjectSlot slot(kSlot);
    auto member = std::make_unique<CP11Obj_Data>(kSlot);
    // The raw pointer is taken before the move, because the slot owns the object afterwards.
    CP11ObjBase *memberPtr = member.get();
    slot.Add(0x11, std::move(member));

    CP11Obj_Container container(kSlot);
    ASSERT_EQ(container.InitDefaultAttributes(), CKR_OK);
    // This puts handle 0x11 at position 1 and 0x12 at position 2; the remaining bytes are zero, so
    // the other positions are empty.
    const uint8_t members[24] = {0x11, 0, 0, 0, 0x12};
    ASSERT_EQ(container.SetAttributeValue(CKA_VALUE, members, sizeof members), CKR_OK);
    EXPECT_EQ(container.GetMemberObject(1), memberPtr);
    EXPECT_EQ(container.GetMemberObject(2), nullptr); // not cached
    EXPECT_EQ(container.GetMemberObject(3), nullptr); // empty

    // The old content shows that GetName clears its output when there is no name, instead of
    // leaving it alone.
    std::string name = "stale";
    container.GetName(&name);
    EXPECT_EQ(name, "");
    // An empty literal passed with length 1 stores just the terminating zero.
    const char one[] = "";
    ASSERT_EQ(container.SetAttributeValue(CKA_CONTAINER_NAME, one, 1), CKR_OK);
    container.GetName(&name);
    EXPECT_EQ(name, "");
    // sizeof covers all 9 bytes, including the zero in the middle and the text after it. GetName
    // must stop at the first zero and not trust the attribute's length.
    const char text[] = "ABC\0junk";
    ASSERT_EQ(container.SetAttributeValue(CKA_CONTAINER_NAME, text, sizeof text), CKR_OK);
    container.GetName(&name);
    EXPECT_EQ(name, "ABC");
}

} // namespace
