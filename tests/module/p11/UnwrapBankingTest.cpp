// The RSA envelope on a token whose driver cannot import RSA private keys,
// as the banking drivers: the driver's answer comes back and nothing is
// made. The envelope is opened by a session key in software and made with
// OpenSSL.
#include <algorithm>

#include "module/p11/OpensslEnvelope.h"
#include "module/session/SessionTestSupport.h"
#include "slots/CSlot.h"

using namespace sessiontest;
using namespace envelope;

namespace {

class UnwrapOnBankingDriver : public SessionFixture {
protected:
    void ConfigureToken(fake::FakeToken &token) override
    {
        token.tokenType = 35;
        token.family = DriverFamily::Banking;
    }
    // The fake token's call log, under the slot lock, which the monitor
    // takes before it lets the token go at the end of the test.
    template <typename Visit>
    void Calls(Visit visit)
    {
        CSlot *slot = Slot();
        ASSERT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        visit(token_->calls);
    }

    // A software (session) RSA-1024 private key that decrypts.
    CK_OBJECT_HANDLE SessionUnwrappingKey(CK_SESSION_HANDLE session, EVP_PKEY *key)
    {
        const CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        const CK_KEY_TYPE type = CKK_RSA;
        const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        const Bytes n = Number(key, "n"), e = Number(key, "e"), d = Number(key, "d"), p = Number(key, "rsa-factor1"),
                    q = Number(key, "rsa-factor2"), dp = Number(key, "rsa-exponent1"),
                    dq = Number(key, "rsa-exponent2"), qi = Number(key, "rsa-coefficient1");
        const auto value = [](CK_ATTRIBUTE_TYPE t, const Bytes &b) {
            return CK_ATTRIBUTE{t, const_cast<uint8_t *>(b.data()), b.size()};
        };
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&cls), sizeof cls},
            {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE *>(&type), sizeof type},
            {CKA_TOKEN, const_cast<CK_BBOOL *>(&no), 1},
            {CKA_DECRYPT, const_cast<CK_BBOOL *>(&yes), 1},
            value(CKA_MODULUS, n), value(CKA_PUBLIC_EXPONENT, e), value(CKA_PRIVATE_EXPONENT, d),
            value(CKA_PRIME_1, p), value(CKA_PRIME_2, q), value(CKA_EXPONENT_1, dp), value(CKA_EXPONENT_2, dq),
            value(CKA_COEFFICIENT, qi),
        };
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_CreateObject(session, tmpl, std::size(tmpl), &handle), CKR_OK);
        return handle;
    }

    size_t Objects()
    {
        CSlot *slot = Slot();
        EXPECT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        return slot->GetObjectMap().size();
    }
};

TEST_F(UnwrapOnBankingDriver, TheRsaEnvelopeGivesTheDriversAnswerAndMakesNothing)
{
    SetLogin(kLoginUser);
    Pkey unwrapping = NewRsaKey(1024), carried = NewRsaKey(2048);
    ASSERT_TRUE(unwrapping && carried);
    const Bytes data = RsaEnvelopeFor(unwrapping.get(), carried.get(), Bytes(24, 0x4B));

    CK_SESSION_HANDLE session = Open(kRw);
    const CK_OBJECT_HANDLE key = SessionUnwrappingKey(session, unwrapping.get());
    const size_t before = Objects();
    Calls([](std::vector<std::string> &calls) { calls.clear(); });
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE imported = 0x77;
    EXPECT_EQ(p11_->C_UnwrapKey(session, &mechanism, key, const_cast<uint8_t *>(data.data()), data.size(), nullptr, 0,
                                &imported),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(imported, 0x77u);
    EXPECT_EQ(Objects(), before);
    // The key got as far as the driver's import.
    Calls([](std::vector<std::string> &calls) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), "ImportRsaPrivateKey"), calls.end());
    });
}

} // namespace
