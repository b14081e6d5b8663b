// Secret session keys generated through the slot on a personalised emulated
// token (token keys are stored and announced: see the login process test).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/k7/CTokenK7.h"
#include "objects/CP11ObjAttr.h"
#include "objects/CP11ObjBase.h"
#include "slots/CSlot.h"
#include "support/TokenEmulator.h"

namespace {

// Gives each test a personalised token plugged into the emulator and a slot attached to it with
// the user logged in. The tests then call the slot directly and take its lock themselves; Generate
// takes it on its own.
class SlotKeyGenerationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        location_ = emulator_.PlugPersonalised();
        ASSERT_FALSE(location_.empty());
        // A fatal assertion inside Attach returns from Attach alone, but GoogleTest still skips
        // the test body after a fatal failure during SetUp.
        Attach();
    }
    void TearDown() override { slot_.reset(); }

    void Attach()
    {
        // The old slot must go before the new one is built. Assigning over it would construct the
        // second slot with id 1 while the first still existed.
        slot_.reset();
        slot_ = std::make_unique<CSlot>(1, "QX SLOT 1", true);
        ASSERT_EQ(slot_->AttachToken(location_, CTokenK7::kDeviceType), CKR_OK);
        const std::string pin = token_.userPin;
        ASSERT_EQ(slot_->Login(CKU_USER, reinterpret_cast<const uint8_t *>(pin.data()), pin.size()), CKR_OK);
    }

    // Generates one secret key and returns the object behind its handle. A function that returns a
    // value cannot use ASSERT, so a failure is only recorded and the lookup still runs with
    // whatever the handle holds. The shared pointer lets callers read the key after the lock
    // holder has gone out of scope.
    std::shared_ptr<CP11ObjBase> Generate(CK_MECHANISM_TYPE type, const CK_ATTRIBUTE *t = nullptr, CK_ULONG n = 0)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(slot_->Lock(), CKR_OK);
        SlotLockHolder hold(slot_.get());
        EXPECT_EQ(slot_->GenerateKey(&mechanism, t, n, &handle, nullptr), CKR_OK);
        return slot_->FindObject(handle);
    }

    // Reads a number only if the attribute exists and is exactly as wide as CK_ULONG. Otherwise it
    // returns ~0UL, which equals no value the tests expect, so a missing or 4-byte attribute shows
    // up as a failed comparison and not as a bad read.
    static CK_ULONG ULong(const CP11ObjBase &key, CK_ATTRIBUTE_TYPE type)
    {
        const CP11ObjAttr *a = key.GetAttr(type);
        return a && a->GetValueLen() == sizeof(CK_ULONG) ? a->GetULong() : ~0UL;
    }

    PersonalisedToken token_;
    TokenEmulator emulator_;
    std::string location_;
    // Declared after the emulator, so it is destroyed first even where TearDown has not reset it.
    std::unique_ptr<CSlot> slot_;
};

// Runs each mechanism twice with the same template: the first key is checked for its attributes,
// the second only has to differ in value.
TEST_F(SlotKeyGenerationTest, KeysHaveTheirTypeLengthAndAFreshValue)
{
    const CK_ULONG aes32 = 32;
    const CK_ATTRIBUTE longer[] = {{CKA_VALUE_LEN, const_cast<CK_ULONG *>(&aes32), sizeof aes32}};
    // A null template asks for the mechanism's default length. AES appears twice to show both
    // ways: 16 bytes by default, and 32 when CKA_VALUE_LEN says so.
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const CK_ATTRIBUTE *t;
        CK_ULONG n;
        CK_KEY_TYPE type;
        CK_ULONG length;
    } cases[] = {
        {CKM_AES_KEY_GEN, nullptr, 0, CKK_AES, 16},        {CKM_AES_KEY_GEN, longer, 1, CKK_AES, 32},
        {CKM_DES_KEY_GEN, nullptr, 0, CKK_DES, 8},         {CKM_DES3_KEY_GEN, nullptr, 0, CKK_DES3, 24},
        {CKM_RC2_KEY_GEN, nullptr, 0, CKK_RC2, 8},         {CKM_RC4_KEY_GEN, nullptr, 0, CKK_RC4, 8},
        {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0, CKK_GENERIC_SECRET, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mechanism);
        std::shared_ptr<CP11ObjBase> key = Generate(c.mechanism, c.t, c.n);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(ULong(*key, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(ULong(*key, CKA_KEY_TYPE), c.type);
        // The stated length and the real size of the value are checked separately, since either
        // could be wrong alone.
        EXPECT_EQ(ULong(*key, CKA_VALUE_LEN), c.length);
        ASSERT_NE(key->GetAttr(CKA_VALUE), nullptr);
        EXPECT_EQ(key->GetAttr(CKA_VALUE)->GetValueLen(), c.length);
        EXPECT_TRUE(key->GetAttr(CKA_LOCAL)->GetBool());
        EXPECT_TRUE(key->IsPrivate());
        std::shared_ptr<CP11ObjBase> again = Generate(c.mechanism, c.t, c.n);
        // The strings are built with an explicit length, so a zero byte inside a key does not end
        // the comparison early. The shortest keys here have 8 bytes, which makes an equal pair by
        // chance too unlikely to matter.
        EXPECT_NE(std::string(reinterpret_cast<const char *>(key->GetAttr(CKA_VALUE)->GetValue()), c.length),
                  std::string(reinterpret_cast<const char *>(again->GetAttr(CKA_VALUE)->GetValue()), c.length));
    }
}

// Feeds secret key and key pair generation with one template per row, and checks both the return
// code and the number of objects in the slot, so a refusal that leaves an object behind also
// fails.
TEST_F(SlotKeyGenerationTest, GenerationRefusesATemplateItCannotHonour)
{
    // Four bytes wide on purpose. Its value 16 would be a valid AES length, so the width is the
    // only thing wrong with the value length entry.
    const uint32_t shortLength = 16;
    const CK_ULONG sixteen = 16, publicKey = CKO_PUBLIC_KEY, rsa = CKK_RSA, aes = CKK_AES, secret = CKO_SECRET_KEY;
    const CK_ULONG bits = 1024, privateKey = CKO_PRIVATE_KEY, sm2 = CKK_SM2;
    const CK_BBOOL yes = CK_TRUE;
    const uint8_t two[] = {0x02}, three[] = {0x03}, padded65537[] = {0x00, 0x01, 0x00, 0x01};
    // Stores the pointer and copies nothing, so the values it is given must outlive the tables
    // built from it. The cast is needed because CK_ATTRIBUTE has a non-const value pointer.
    auto entry = [](CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
        return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
    };
    // Two kinds of refusal are told apart: a malformed entry gives CKR_ATTRIBUTE_VALUE_INVALID,
    // while a well-formed one that contradicts the mechanism gives CKR_TEMPLATE_INCONSISTENT. The
    // last row repeats what the mechanism implies anyway and must pass.
    const struct {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> t;
        CK_RV expected;
    } keys[] = {
        {"value length of 4 bytes", CKM_AES_KEY_GEN, {entry(CKA_VALUE_LEN, &shortLength, sizeof shortLength)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"value length without a value", CKM_AES_KEY_GEN, {entry(CKA_VALUE_LEN, nullptr, sizeof sixteen)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key class", CKM_DES3_KEY_GEN, {entry(CKA_CLASS, &publicKey, sizeof publicKey)},
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA key type", CKM_DES3_KEY_GEN, {entry(CKA_KEY_TYPE, &rsa, sizeof rsa)}, CKR_TEMPLATE_INCONSISTENT},
        {"class of 4 bytes", CKM_AES_KEY_GEN, {entry(CKA_CLASS, &shortLength, sizeof shortLength)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"its own class and type", CKM_AES_KEY_GEN,
         {entry(CKA_CLASS, &secret, sizeof secret), entry(CKA_KEY_TYPE, &aes, sizeof aes),
          entry(CKA_VALUE_LEN, &sixteen, sizeof sixteen)},
         CKR_OK},
    };
    for (const auto &c : keys) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(slot_->Lock(), CKR_OK);
        SlotLockHolder hold(slot_.get());
        const size_t before = slot_->GetObjectMap().size();
        EXPECT_EQ(slot_->GenerateKey(&mechanism, c.t.data(), c.t.size(), &handle, nullptr), c.expected);
        // The comparison counts as 1 or 0: an accepted template adds exactly one object, a refused
        // one adds none.
        EXPECT_EQ(slot_->GetObjectMap().size(), before + (c.expected == CKR_OK));
    }

    const CK_ATTRIBUTE modulusBits = entry(CKA_MODULUS_BITS, &bits, sizeof bits);
    const CK_ATTRIBUTE onToken = entry(CKA_TOKEN, &yes, sizeof yes);
    // Each half of a pair has its own template, and a contradiction in either one must refuse the
    // whole pair.
    const struct {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> publicTemplate, privateTemplate;
        CK_RV expected;
    } pairs[] = {
        {"exponent 3", CKM_RSA_PKCS_KEY_PAIR_GEN, {modulusBits, entry(CKA_PUBLIC_EXPONENT, three, 1)}, {},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"exponent 2 on the token", CKM_RSA_PKCS_KEY_PAIR_GEN,
         {onToken, modulusBits, entry(CKA_PUBLIC_EXPONENT, two, 1)}, {onToken}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"private class in the public template", CKM_RSA_PKCS_KEY_PAIR_GEN,
         {modulusBits, entry(CKA_CLASS, &privateKey, sizeof privateKey)}, {}, CKR_TEMPLATE_INCONSISTENT},
        {"SM2 type for an RSA pair", CKM_RSA_PKCS_KEY_PAIR_GEN, {modulusBits}, {entry(CKA_KEY_TYPE, &sm2, sizeof sm2)},
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA type for an SM2 pair", CKM_SM2_KEY_PAIR_GEN, {onToken, entry(CKA_KEY_TYPE, &rsa, sizeof rsa)}, {},
         CKR_TEMPLATE_INCONSISTENT},
        {"no exponent", CKM_RSA_PKCS_KEY_PAIR_GEN, {modulusBits}, {}, CKR_OK},
        {"an empty exponent", CKM_RSA_PKCS_KEY_PAIR_GEN, {modulusBits, entry(CKA_PUBLIC_EXPONENT, nullptr, 0)}, {},
         CKR_OK},
        {"65537 with a leading zero", CKM_RSA_PKCS_KEY_PAIR_GEN,
         {modulusBits, entry(CKA_PUBLIC_EXPONENT, padded65537, sizeof padded65537)}, {}, CKR_OK},
    };
    for (const auto &c : pairs) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
        ASSERT_EQ(slot_->Lock(), CKR_OK);
        SlotLockHolder hold(slot_.get());
        const size_t before = slot_->GetObjectMap().size();
        // This has to be an ASSERT, because the lines below look up the public handle and use the
        // object without a null check.
        ASSERT_EQ(slot_->GenerateKeyPair(&mechanism, c.publicTemplate.data(), c.publicTemplate.size(),
                                         c.privateTemplate.data(), c.privateTemplate.size(), &publicHandle,
                                         &privateHandle, nullptr),
                  c.expected);
        // A refused pair may leave neither half behind, and it has no public key whose exponent
        // could be read.
        if (c.expected != CKR_OK) {
            EXPECT_EQ(slot_->GetObjectMap().size(), before);
            continue;
        }
        // The accepted rows all end in the same three bytes, 01 00 01: an absent or empty exponent
        // becomes 65537, and 00 01 00 01 loses its leading zero.
        const CP11ObjAttr *e = slot_->FindObject(publicHandle)->GetAttr(CKA_PUBLIC_EXPONENT);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(e->GetValue(), e->GetValue() + e->GetValueLen()),
                  (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    }
}

// Compares three origins of a key: generated secret keys, a key created from a given value, and
// the private half of a generated pair.
TEST_F(SlotKeyGenerationTest, HistoryAttributesTellWhereTheKeyValueCameFrom)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_ULONG secret = CKO_SECRET_KEY, des3 = CKK_DES3, bits = 1024;
    // The remaining 21 bytes are zero; the size of 24 is what a triple DES key needs.
    const uint8_t value[24] = {1, 2, 3};
    auto entry = [](CK_ATTRIBUTE_TYPE type, const void *v, CK_ULONG length) {
        return CK_ATTRIBUTE{type, const_cast<void *>(v), length};
    };
    const CK_ATTRIBUTE guarded[] = {entry(CKA_SENSITIVE, &yes, 1), entry(CKA_EXTRACTABLE, &no, 1)};
    // A template may claim a history; the key's own comes first.
    const CK_ATTRIBUTE imported[] = {entry(CKA_CLASS, &secret, sizeof secret), entry(CKA_KEY_TYPE, &des3, sizeof des3),
                                     entry(CKA_VALUE, value, sizeof value),    entry(CKA_SENSITIVE, &yes, 1),
                                     entry(CKA_EXTRACTABLE, &no, 1),           entry(CKA_ALWAYS_SENSITIVE, &yes, 1),
                                     entry(CKA_NEVER_EXTRACTABLE, &yes, 1)};
    // The first of the pair is always-sensitive and the second never-extractable. Both attributes
    // must exist on the key, as neither pointer is checked.
    auto history = [](const CP11ObjBase &key) {
        return std::make_pair(key.GetAttr(CKA_ALWAYS_SENSITIVE)->GetBool(),
                              key.GetAttr(CKA_NEVER_EXTRACTABLE)->GetBool());
    };
    // These two calls come before the test takes the lock for its remaining steps, since Generate
    // locks the slot itself.
    EXPECT_EQ(history(*Generate(CKM_DES3_KEY_GEN, guarded, 2)), std::make_pair(true, true));
    EXPECT_EQ(history(*Generate(CKM_DES3_KEY_GEN)), std::make_pair(false, false));

    ASSERT_EQ(slot_->Lock(), CKR_OK);
    SlotLockHolder hold(slot_.get());
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(slot_->CreateObject(imported, std::size(imported), &created, nullptr), CKR_OK);
    // The template claimed true for both, and the key is sensitive and not extractable, yet its
    // value came from outside, so both read false.
    EXPECT_EQ(history(*slot_->FindObject(created)), std::make_pair(false, false));

    const CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const CK_ATTRIBUTE publicTemplate[] = {entry(CKA_MODULUS_BITS, &bits, sizeof bits)};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // No private template is given, so the two true flags expected below rest on the defaults for
    // a private key.
    ASSERT_EQ(slot_->GenerateKeyPair(&rsa, publicTemplate, 1, nullptr, 0, &publicKey, &privateKey, nullptr), CKR_OK);
    std::shared_ptr<CP11ObjBase> generated = slot_->FindObject(privateKey);
    EXPECT_EQ(history(*generated), std::make_pair(true, true));
    // It stays so only while the key does.
    ASSERT_EQ(generated->SetAttributeValue(CKA_SENSITIVE, &no, 1), CKR_OK);
    // Only the first flag falls, because only CKA_SENSITIVE was changed; the key has still not
    // been extractable.
    EXPECT_EQ(history(*generated), std::make_pair(false, true));
}

} // namespace
