// Secret session keys generated through the slot on a personalised emulated
// token (token keys are stored and announced: see the login process test).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drivers/k7/CTokenK7.h"
#include "objects/CP11ObjAttr.h"
#include "objects/CP11ObjBase.h"
#include "slots/CSlot.h"
#include "support/TokenEmulator.h"

namespace {

class SlotKeyGenerationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        location_ = emulator_.PlugPersonalised();
        ASSERT_FALSE(location_.empty());
        Attach();
    }
    void TearDown() override { slot_.reset(); }

    void Attach()
    {
        slot_.reset();
        slot_ = std::make_unique<CSlot>(1, "QX SLOT 1", true);
        ASSERT_EQ(slot_->AttachToken(location_, CTokenK7::kDeviceType), CKR_OK);
        const std::string pin = token_.userPin;
        ASSERT_EQ(slot_->Login(CKU_USER, reinterpret_cast<const uint8_t *>(pin.data()), pin.size()), CKR_OK);
    }

    std::shared_ptr<CP11ObjBase> Generate(CK_MECHANISM_TYPE type, const CK_ATTRIBUTE *t = nullptr, CK_ULONG n = 0)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(slot_->Lock(), CKR_OK);
        SlotLockHolder hold(slot_.get());
        EXPECT_EQ(slot_->GenerateKey(&mechanism, t, n, &handle, nullptr), CKR_OK);
        return slot_->FindObject(handle);
    }

    static CK_ULONG ULong(const CP11ObjBase &key, CK_ATTRIBUTE_TYPE type)
    {
        const CP11ObjAttr *a = key.GetAttr(type);
        return a && a->GetValueLen() == sizeof(CK_ULONG) ? a->GetULong() : ~0UL;
    }

    PersonalisedToken token_;
    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CSlot> slot_;
};

TEST_F(SlotKeyGenerationTest, KeysHaveTheirTypeLengthAndAFreshValue)
{
    const CK_ULONG aes32 = 32;
    const CK_ATTRIBUTE longer[] = {{CKA_VALUE_LEN, const_cast<CK_ULONG *>(&aes32), sizeof aes32}};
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
        EXPECT_EQ(ULong(*key, CKA_VALUE_LEN), c.length);
        ASSERT_NE(key->GetAttr(CKA_VALUE), nullptr);
        EXPECT_EQ(key->GetAttr(CKA_VALUE)->GetValueLen(), c.length);
        EXPECT_TRUE(key->GetAttr(CKA_LOCAL)->GetBool());
        EXPECT_TRUE(key->IsPrivate());
        std::shared_ptr<CP11ObjBase> again = Generate(c.mechanism, c.t, c.n);
        EXPECT_NE(std::string(reinterpret_cast<const char *>(key->GetAttr(CKA_VALUE)->GetValue()), c.length),
                  std::string(reinterpret_cast<const char *>(again->GetAttr(CKA_VALUE)->GetValue()), c.length));
    }
}

} // namespace
