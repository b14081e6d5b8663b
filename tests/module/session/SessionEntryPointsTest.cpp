// Opening, closing and describing sessions through the entry points.
#include <cstring>
#include <set>

#include "SessionTestSupport.h"
#include "session/SessionHandle.h"

using namespace sessiontest;

namespace {

// Drives slot 1 through the function table p11_, from opening a session to the answers given after
// C_Finalize. A test opens sessions with Open, changes the slot's login state with SetLogin
// instead of a real login, and reads the outcome back through State or C_GetSessionInfo. The login
// state belongs to the slot and not to a session, so the order of opening, logging in and closing
// decides what is expected. Several tests finalise the module or pull the token halfway, and the
// checks after that point show what the remaining handles still answer.
class SessionEntryPoints : public SessionFixture {};

TEST_F(SessionEntryPoints, OpenChecksItsArgumentsAndTheSlot)
{
    // Starts as the invalid handle so that the check after the three refusals can show that none
    // of them wrote to it.
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    // CKF_RW_SESSION alone lacks CKF_SERIAL_SESSION, which PKCS #11 requires; kRo and kRw both
    // carry it.
    EXPECT_EQ(p11_->C_OpenSession(kSlot, CKF_RW_SESSION, nullptr, nullptr, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_OpenSession(kSlot, kRo, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_OpenSession(77, kRo, nullptr, nullptr, &handle), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(handle, CK_INVALID_HANDLE);

    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11_->C_OpenSession(kSlot, kRo, nullptr, nullptr, &handle), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The handle is still the invalid one, so this also shows that the missing initialisation is
    // reported ahead of a bad handle.
    EXPECT_EQ(p11_->C_CloseSession(handle), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(SessionEntryPoints, AChangedUserPinLeavesNoKeptPin)
{
    const CK_SESSION_HANDLE session = Open(kRw);
    std::vector<uint8_t> pin = token_->userPin, next = {'6', '5', '4', '3', '2', '1'};
    ASSERT_EQ(p11_->C_Login(session, CKU_USER, pin.data(), pin.size()), CKR_OK);
    // Without this check the last expectation would also hold for a slot that had kept no PIN in
    // the first place.
    ASSERT_FALSE(Slot()->GetKeptPin().empty());
    ASSERT_EQ(p11_->C_SetPIN(session, pin.data(), pin.size(), next.data(), next.size()), CKR_OK);
    EXPECT_TRUE(Slot()->GetKeptPin().empty());
}

TEST_F(SessionEntryPoints, InfoGivesSlotFlagsAndState)
{
    CK_SESSION_HANDLE ro = Open(kRo), rw = Open(kRw);
    ASSERT_NE(ro, CK_INVALID_HANDLE);
    ASSERT_NE(ro, rw);
    CK_SESSION_INFO info{};
    // A value other than zero, so that the 0 expected below must have been written by the call.
    info.ulDeviceError = 99;
    ASSERT_EQ(p11_->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.slotID, kSlot);
    EXPECT_EQ(info.flags, kRw);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0u);
    ASSERT_EQ(p11_->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.flags, kRo);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);

    EXPECT_EQ(p11_->C_GetSessionInfo(ro, nullptr), CKR_ARGUMENTS_BAD);
    // The XOR of two different non-zero handles equals neither of them, so it names no open
    // session.
    EXPECT_EQ(p11_->C_GetSessionInfo(ro ^ rw, &info), CKR_SESSION_HANDLE_INVALID);

    // Open sessions are still served after C_Finalize.
    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
}

TEST_F(SessionEntryPoints, StateFollowsTheSlotsLoginUntilTheLastSessionCloses)
{
    CK_SESSION_HANDLE first = Open(), second = Open();
    // Set once on the slot, yet both sessions must report it, since neither holds a login state of
    // its own.
    SetLogin(kLoginUser);
    EXPECT_EQ(State(first), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(second), CKS_RO_USER_FUNCTIONS);

    ASSERT_EQ(p11_->C_CloseSession(first), CKR_OK);
    EXPECT_EQ(State(second), CKS_RO_USER_FUNCTIONS);
    ASSERT_EQ(p11_->C_CloseSession(second), CKR_OK);
    // The new session is public because closing the last one ended the login; closing the first of
    // two did not.
    EXPECT_EQ(State(Open()), CKS_RO_PUBLIC_SESSION);
}

TEST_F(SessionEntryPoints, StateTableOverSessionKindAndLogin)
{
    // PKCS #11 has no read-only officer state, so a read-only session under the officer's login is
    // expected to be public.
    struct Case {
        CK_FLAGS flags;
        uint64_t login;
        CK_STATE state;
    } cases[] = {
        {kRw, kLoginSecurityOfficer, CKS_RW_SO_FUNCTIONS}, {kRw, kLoginUser, CKS_RW_USER_FUNCTIONS},
        {kRw, kLoginPublic, CKS_RW_PUBLIC_SESSION},        {kRo, kLoginUser, CKS_RO_USER_FUNCTIONS},
        {kRo, kLoginSecurityOfficer, CKS_RO_PUBLIC_SESSION}, {kRo, kLoginPublic, CKS_RO_PUBLIC_SESSION},
    };
    for (const Case &c : cases) {
        // Each round opens its only session before the login is set, and closing it at the end
        // logs the slot out again, so no case inherits the login of the one before.
        CK_SESSION_HANDLE handle = Open(c.flags);
        SetLogin(c.login);
        EXPECT_EQ(State(handle), c.state) << c.flags << " " << c.login;

        // The slot's own derivation agrees and adds the read-write flag.
        CK_SESSION_INFO info{};
        EXPECT_EQ(Slot()->GetSessionState(handle, &info), CKR_OK);
        EXPECT_EQ(info.state, c.state);
        // C_GetSessionInfo returns the serial flag too, but the slot's own call gives only the
        // read-write bit: CKF_RW_SESSION for kRw and 0 for kRo.
        EXPECT_EQ(info.flags, c.flags & CKF_RW_SESSION);
        ASSERT_EQ(p11_->C_CloseSession(handle), CKR_OK);
    }
}

TEST_F(SessionEntryPoints, AHandleClosedTwiceIsNeverHandedOutAgain)
{
    CK_SESSION_HANDLE closed = Open();
    ASSERT_EQ(p11_->C_CloseSession(closed), CKR_OK);
    EXPECT_EQ(p11_->C_CloseSession(closed), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_CloseSession(CK_INVALID_HANDLE), CKR_SESSION_HANDLE_INVALID);

    std::set<CK_SESSION_HANDLE> seen = {closed};
    // One session is open at a time, so an allocator that reused the number just freed would
    // repeat itself by the second round.
    for (int i = 0; i < 200; ++i) {
        CK_SESSION_HANDLE handle = Open(i % 2 ? kRw : kRo);
        EXPECT_NE(handle, CK_INVALID_HANDLE);
        EXPECT_NE(handle, MaskHandle(0)) << "the owner mark of objects without a session";
        // The insertion reports false for a value already in the set, which at the start holds the
        // handle closed twice above.
        EXPECT_TRUE(seen.insert(handle).second) << handle;
        ASSERT_EQ(p11_->C_CloseSession(handle), CKR_OK);
    }
    // With both a dead handle and a null pointer the handle is reported, so it is checked before
    // the pointer.
    EXPECT_EQ(p11_->C_GetSessionInfo(closed, nullptr), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionEntryPoints, ReadOnlyOpenWhileTheOfficerHasReadWriteSessions)
{
    ASSERT_NE(Open(kRw), CK_INVALID_HANDLE);
    SetLogin(kLoginSecurityOfficer);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_OpenSession(kSlot, kRo, nullptr, nullptr, &handle), CKR_SESSION_READ_WRITE_SO_EXISTS);
    // Only read-only opens are refused under the officer's login; another read-write session is
    // still allowed.
    EXPECT_NE(Open(kRw), CK_INVALID_HANDLE);

    // Without read-write sessions a read-only one opens.
    ASSERT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_OK);
    // Closing all sessions also logged the officer out, so the login has to be set again for the
    // case to mean anything.
    SetLogin(kLoginSecurityOfficer);
    EXPECT_NE(Open(kRo), CK_INVALID_HANDLE);
}

TEST_F(SessionEntryPoints, CloseAllEndsEverySessionOfTheSlotAndLogsOut)
{
    CK_SESSION_HANDLE a = Open(), b = Open(kRw);
    SetLogin(kLoginUser);
    ASSERT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_OK);
    EXPECT_EQ(p11_->C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_CloseSession(b), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Slot()->GetLoginState(), kLoginPublic);

    // Also with no session at all.
    SetLogin(kLoginUser);
    EXPECT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_OK);
    EXPECT_EQ(Slot()->GetLoginState(), kLoginPublic);
    EXPECT_EQ(p11_->C_CloseAllSessions(77), CKR_SLOT_ID_INVALID);
}

TEST_F(SessionEntryPoints, TokenInfoCountsThisProcesssSessions)
{
    Open(kRo);
    Open(kRw);
    CK_SESSION_HANDLE closing = Open(kRw);
    ASSERT_EQ(p11_->C_CloseSession(closing), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11_->C_GetTokenInfo(kSlot, &info), CKR_OK);
    // Three were opened and one read-write session closed, which leaves one of each kind: 2 in
    // total, 1 read-write.
    EXPECT_EQ(info.ulSessionCount, 2u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
}

TEST_F(SessionEntryPoints, RandomBytesComeFromTheToken)
{
    CK_SESSION_HANDLE handle = Open();
    CK_BYTE bytes[20] = {};
    // A request of no bytes is answered without the token: the first bytes
    // below are still the token's first.
    EXPECT_EQ(p11_->C_GenerateRandom(handle, bytes, 0), CKR_OK);
    EXPECT_EQ(p11_->C_GenerateRandom(handle, nullptr, 0), CKR_OK);
    // A request for no bytes still needs a valid handle. Only one session is open, so flipping a
    // bit of its handle names none.
    EXPECT_EQ(p11_->C_GenerateRandom(handle ^ 1, bytes, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_GenerateRandom(handle, nullptr, 20), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_GenerateRandom(handle ^ 1, bytes, 20), CKR_SESSION_HANDLE_INVALID);

    ASSERT_EQ(p11_->C_GenerateRandom(handle, bytes, sizeof bytes), CKR_OK);
    CK_BYTE fromToken[20];
    // A new fake token produces the same sequence from its beginning, so the bytes match only if
    // no earlier call drew from the slot's token.
    fake::FakeToken twin;
    ASSERT_EQ(twin.GenerateRandom(fromToken, sizeof fromToken), CKR_OK);
    EXPECT_EQ(std::memcmp(bytes, fromToken, sizeof bytes), 0);

    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11_->C_GenerateRandom(handle, bytes, sizeof bytes), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_GenerateRandom(handle, bytes, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(SessionEntryPoints, APulledTokensSessionsStayUntilClosed)
{
    CK_SESSION_HANDLE ro = Open(), rw = Open(kRw);
    // Logged in before the pull, so that the public state seen afterwards is the effect of the
    // pull.
    SetLogin(kLoginUser);
    Pull();

    // The slot is public again and has no driver; the sessions still answer.
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    CK_BYTE bytes[8];
    EXPECT_EQ(p11_->C_GenerateRandom(rw, bytes, sizeof bytes), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_OpenSession(kSlot, kRo, nullptr, nullptr, &handle), CKR_TOKEN_NOT_PRESENT);

    EXPECT_EQ(p11_->C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(p11_->C_CloseSession(rw), CKR_OK);
    EXPECT_EQ(p11_->C_CloseSession(rw), CKR_SESSION_HANDLE_INVALID);
}

class EmptySlotSessions : public SessionFixture {
protected:
    // Set in the constructor because SetUp reads it, before the test body runs, to decide whether
    // to plug the device and wait for its driver.
    EmptySlotSessions() { plugToken_ = false; }
};

TEST_F(EmptySlotSessions, NoSessionOpensOnTheEmptySlot)
{
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_OpenSession(kSlot, kRo, nullptr, nullptr, &handle), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(handle, CK_INVALID_HANDLE);
    // Closing all sessions needs the slot to exist but no token in it; an unknown slot such as 77
    // is refused.
    EXPECT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_OK);
}

} // namespace
