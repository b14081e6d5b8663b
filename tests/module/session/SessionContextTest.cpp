// A session's own marks: the one key operation, the context login and the
// extra data.
#include <gtest/gtest.h>

#include "objects/CP11Obj_Data.h"
#include "session/CSession.h"
#include "session/SessionOperations.h"

namespace {

// Stands in for the cryptography contexts, which set the bits and keys.
class TestSession : public CSession {
public:
    TestSession() : CSession(1, false, 0x1234) {}
    void Activate(uint64_t bits) { SetActive(bits); }
    void Deactivate(uint64_t bits) { ClearActive(bits); }
    void Keys(std::shared_ptr<CP11ObjBase> crypt, std::shared_ptr<CP11ObjBase> sign)
    {
        cryptKey_ = std::move(crypt);
        signKey_ = std::move(sign);
    }
};

TEST(SessionContext, OneKeyOperationAloneHasAKey)
{
    TestSession session;
    auto crypt = std::make_shared<CP11Obj_Data>(1);
    auto sign = std::make_shared<CP11Obj_Data>(1);
    // Both keys stay set for all the cases, so the active bits alone decide which one is returned.
    // Verification returns none even though a signing key is there.
    session.Keys(crypt, sign);
    struct Case {
        uint64_t active;
        bool one;
        CP11ObjBase *key;
    } cases[] = {
        {0, false, nullptr},
        {kOpEncrypt, true, crypt.get()},
        {kOpDecrypt, true, crypt.get()},
        {kOpSign, true, sign.get()},
        {kOpVerify, false, nullptr},
        {kOpEncrypt | kOpDigest, false, nullptr},
        {kOpSign | kOpExtraData, false, nullptr},
    };
    for (const Case &c : cases) {
        // Clears all 64 bits, so that no case inherits the operation of the one before it.
        session.Deactivate(~0ull);
        session.Activate(c.active);
        EXPECT_EQ(session.HasActiveKeyOperation(), c.one) << c.active;
        EXPECT_EQ(session.GetActiveOperationKey().get(), c.key) << c.active;
    }
}

TEST(SessionContext, ContextLoginMark)
{
    TestSession session;
    EXPECT_FALSE(session.IsContextLoginDone());
    session.SetContextLogin();
    EXPECT_TRUE(session.IsContextLoginDone());
    session.ClearContextLogin();
    EXPECT_FALSE(session.IsContextLoginDone());
}

TEST(SessionContext, ExtraDataIsCopiedAndMarked)
{
    TestSession session;
    uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(session.SetExtraData(data, sizeof data), CKR_OK);
    // Changes the caller's buffer after the call; the session must still return 1, 2, 3.
    data[0] = 9;
    EXPECT_EQ(session.GetExtraData(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(session.GetActiveOperations(), kOpExtraData);
    // A null pointer is refused when the length is not 0. With length 0, as at the end of this
    // test, it empties the data instead.
    EXPECT_EQ(session.SetExtraData(nullptr, 2), CKR_ARGUMENTS_BAD);

    session.Activate(kOpSign);
    EXPECT_EQ(session.SetExtraData(data, 1), CKR_OPERATION_ACTIVE);
    // Signing is cleared first, so that the next refusal is due to decryption alone.
    session.Deactivate(kOpSign);
    session.Activate(kOpDecrypt);
    EXPECT_EQ(session.SetExtraData(data, 1), CKR_OPERATION_ACTIVE);
    session.Deactivate(kOpDecrypt);
    // Accepted although extra data is already set: only the key operations tried above stood in
    // the way.
    ASSERT_EQ(session.SetExtraData(nullptr, 0), CKR_OK);
    EXPECT_TRUE(session.GetExtraData().empty());
}

} // namespace
