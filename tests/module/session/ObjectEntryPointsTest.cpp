// Object search and attribute access through the entry points: which
// objects a search returns and in how many calls, the read and write rules,
// and what the bodies answer once the library is finalized.
#include <cstring>
#include <string>
#include <vector>

#include "SessionTestSupport.h"

using namespace sessiontest;

namespace {

// These values are named objects because an attribute holds a pointer to its value, and the
// templates below need an address that stays valid.
const CK_OBJECT_CLASS kDataClass = CKO_DATA;
const CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kContainerClass = CKO_CONTAINER;
const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// Stores the pointer and copies nothing, so the value must outlive the attribute. The const is
// cast away because CK_ATTRIBUTE has a plain pointer for input and output alike.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    return {type, const_cast<void *>(value), length};
}

class ObjectEntryPoints : public SessionFixture {
protected:
    // Creates a data object in the session or on the token. Each test that asks for a private one
    // sets the user login first.
    CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE session, const std::string &label, bool token,
                                bool isPrivate = false)
    {
        std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass),
                                       Attr(CKA_TOKEN, token ? &kTrue : &kFalse, 1),
                                       Attr(CKA_PRIVATE, isPrivate ? &kTrue : &kFalse, 1),
                                       Attr(CKA_LABEL, label.data(), label.size())};
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK) << label;
        return handle;
    }
    CK_OBJECT_HANDLE CreateCertificate(CK_SESSION_HANDLE session, const char *container)
    {
        const char label[] = "cert";
        std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass),
                                       Attr(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509),
                                       Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_LABEL, label, 4)};
        // The container name is passed with its terminating zero, unlike the label, whose length
        // of 4 leaves it out.
        t.push_back(Attr(CKA_CONTAINER_NAME, container, std::strlen(container) + 1));
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK);
        return handle;
    }
    // Every handle a search with this template returns, in calls of maxCount.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> t, CK_ULONG maxCount = 10)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        // An empty template goes in as a null pointer with count 0, which matches every object the
        // session may see, apart from containers.
        EXPECT_EQ(p11_->C_FindObjectsInit(session, t.empty() ? nullptr : t.data(), t.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> page(maxCount);
        CK_ULONG count = 0;
        // A full page may have more behind it, so the loop ends at the first short one: 10 matches
        // with a maximum of 10 take a second call that returns 0. maxCount must be at least 1, or
        // 0 found would equal 0 asked and the loop would not end.
        do {
            EXPECT_EQ(p11_->C_FindObjects(session, page.data(), maxCount, &count), CKR_OK);
            found.insert(found.end(), page.begin(), page.begin() + count);
        } while (count == maxCount);
        EXPECT_EQ(p11_->C_FindObjectsFinal(session), CKR_OK);
        return found;
    }
    std::string Label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
    {
        char buffer[64] = {};
        CK_ATTRIBUTE a = Attr(CKA_LABEL, buffer, sizeof buffer);
        EXPECT_EQ(p11_->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
        // An attribute that cannot be read comes back with CK_UNAVAILABLE_INFORMATION as its
        // length, which must not be used as a string size.
        return std::string(buffer, a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
    }
    // Counts the writes the fake token has recorded so far. Comparing the number before and after
    // a call shows whether the call reached the token's memory.
    size_t Writes() const
    {
        size_t n = 0;
        for (const std::string &call : token_->calls)
            n += call == "UpdateBinary";
        return n;
    }
};

TEST_F(ObjectEntryPoints, ASearchHandsOutItsMatchesInAscendingOrderOverSeveralCalls)
{
    CK_SESSION_HANDLE rw = Open(kRw);
    // The session objects are created before and after the token object, so the expected order b,
    // a, c differs from the order of creation.
    const CK_OBJECT_HANDLE a = CreateData(rw, "same", false), b = CreateData(rw, "same", true),
                           c = CreateData(rw, "same", false);
    CreateData(rw, "other", true);
    const std::string same = "same";
    CK_ATTRIBUTE t = Attr(CKA_LABEL, same.data(), same.size());
    ASSERT_EQ(p11_->C_FindObjectsInit(rw, &t, 1), CKR_OK);
    CK_OBJECT_HANDLE found[2] = {};
    // Starts at a value no call here returns, so that a count left unwritten is noticed.
    CK_ULONG count = 9;
    // Token handles first, then session handles.
    ASSERT_EQ(p11_->C_FindObjects(rw, found, 2, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(found[0], b);
    EXPECT_EQ(found[1], a);
    ASSERT_EQ(p11_->C_FindObjects(rw, found, 2, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(found[0], c);
    ASSERT_EQ(p11_->C_FindObjects(rw, found, 2, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    // The call that finds nothing more also clears the caller's array, which still held c from the
    // call before.
    EXPECT_EQ(found[0], 0u);
    // A maximum of 0 during the search writes a count of 0.
    count = 9;
    EXPECT_EQ(p11_->C_FindObjects(rw, found, 0, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p11_->C_FindObjectsFinal(rw), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjects(rw, found, 2, &count), CKR_OPERATION_NOT_INITIALIZED);
    // Ending a search that is not open succeeds, while asking it for objects is an error.
    EXPECT_EQ(p11_->C_FindObjectsFinal(rw), CKR_OK);
}

// The certificate names a container, and a container object then exists beside it. It has a handle
// of its own but is returned only to a search that asks for its class.
TEST_F(ObjectEntryPoints, ContainersAndPrivateObjectsAreFoundOnlyWhenAskedAndAllowed)
{
    CK_SESSION_HANDLE rw = Open(kRw);
    const CK_OBJECT_HANDLE cert = CreateCertificate(rw, "pair");
    const CK_OBJECT_HANDLE open = CreateData(rw, "open", false);
    SetLogin(kLoginUser);
    const CK_OBJECT_HANDLE hidden = CreateData(rw, "hidden", false, true);

    // The certificate comes first because it is the one token object in the list.
    EXPECT_EQ(Find(rw, {}), (std::vector<CK_OBJECT_HANDLE>{cert, open, hidden}));
    const std::vector<CK_OBJECT_HANDLE> containers = Find(rw, {Attr(CKA_CLASS, &kContainerClass, sizeof kContainerClass)});
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_NE(containers[0], cert);
    // Private objects only for the user, not for the security officer.
    SetLogin(kLoginSecurityOfficer);
    EXPECT_EQ(Find(rw, {}), (std::vector<CK_OBJECT_HANDLE>{cert, open}));
    SetLogin(kLoginPublic);
    EXPECT_EQ(Find(rw, {}), (std::vector<CK_OBJECT_HANDLE>{cert, open}));
}

// The matches are fixed when the search starts, and an object destroyed since then is dropped when
// they are handed out. The second session makes the changes, so the rule holds across sessions.
TEST_F(ObjectEntryPoints, ObjectsDestroyedOrCreatedAfterTheStartAreNotReturned)
{
    CK_SESSION_HANDLE rw = Open(kRw), other = Open(kRw);
    const CK_OBJECT_HANDLE kept = CreateData(rw, "x", true), destroyed = CreateData(rw, "x", false);
    ASSERT_EQ(p11_->C_FindObjectsInit(rw, nullptr, 0), CKR_OK);
    ASSERT_EQ(p11_->C_DestroyObject(other, destroyed), CKR_OK);
    CreateData(other, "x", false);
    CreateData(other, "x", true);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    ASSERT_EQ(p11_->C_FindObjects(rw, found, 8, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(found[0], kept);
    // An open search refuses a second one, as a running digest does.
    EXPECT_EQ(p11_->C_FindObjectsInit(rw, nullptr, 0), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(p11_->C_FindObjectsFinal(rw), CKR_OK);
    ASSERT_EQ(p11_->C_FindObjectsInit(rw, nullptr, 0), CKR_OK);
    ASSERT_EQ(p11_->C_FindObjects(rw, found, 8, &count), CKR_OK);
    // A new search sees the current objects: the one kept and the two created meanwhile, including
    // the other session's session object.
    EXPECT_EQ(count, 3u);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    // A search and a digest exclude each other within a session, in both directions, and each must
    // end before the other can start.
    EXPECT_EQ(p11_->C_DigestInit(rw, &sha), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(p11_->C_FindObjectsFinal(rw), CKR_OK);
    ASSERT_EQ(p11_->C_DigestInit(rw, &sha), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjectsInit(rw, nullptr, 0), CKR_OPERATION_ACTIVE);
}

TEST_F(ObjectEntryPoints, ReadRules)
{
    CK_SESSION_HANDLE rw = Open(kRw);
    const CK_OBJECT_HANDLE open = CreateData(rw, "open", true);
    SetLogin(kLoginUser);
    const CK_OBJECT_HANDLE hidden = CreateData(rw, "hidden", true, true);
    EXPECT_EQ(Label(rw, hidden), "hidden");
    SetLogin(kLoginPublic);
    char buffer[16];
    CK_ATTRIBUTE a = Attr(CKA_LABEL, buffer, sizeof buffer);
    EXPECT_EQ(p11_->C_GetAttributeValue(rw, hidden, &a, 1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Label(rw, open), "open");
    EXPECT_EQ(p11_->C_GetAttributeValue(rw, 0x7777, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_GetAttributeValue(rw, open, nullptr, 1), CKR_ARGUMENTS_BAD);
    SetLogin(kLoginSecurityOfficer);
    // For the security officer even a public object is out of reach, and the answer blames the
    // session handle and not the login. Writing gets the same answer below.
    EXPECT_EQ(p11_->C_GetAttributeValue(rw, open, &a, 1), CKR_SESSION_HANDLE_INVALID);
    const char label[] = "new";
    CK_ATTRIBUTE change = Attr(CKA_LABEL, label, 3);
    EXPECT_EQ(p11_->C_SetAttributeValue(rw, open, &change, 1), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ObjectEntryPoints, WriteRules)
{
    CK_SESSION_HANDLE rw = Open(kRw), ro = Open(kRo);
    const CK_OBJECT_HANDLE token = CreateData(rw, "token", true);
    const CK_OBJECT_HANDLE session = CreateData(rw, "session", false);
    const CK_OBJECT_HANDLE cert = CreateCertificate(rw, "pair");
    SetLogin(kLoginUser);
    // The private object is created as the user, then the login is dropped, so that the cases run
    // in the public state.
    const CK_OBJECT_HANDLE hidden = CreateData(rw, "hidden", false, true);
    SetLogin(kLoginPublic);
    const char label[] = "new";
    const uint8_t id[] = {4, 2};
    struct Case {
        const char *what;
        CK_SESSION_HANDLE session;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE change;
        CK_RV expected;
    };
    // The cases share their objects and run in order, so one that succeeds changes what later ones
    // see. The two bad values differ in kind: a null pointer with length 1 is a bad argument, a
    // valid pointer with length 0 a bad value.
    const Case cases[] = {
        {"session object, read-only session", ro, session, Attr(CKA_LABEL, label, 3), CKR_OK},
        {"token object, read-only session", ro, token, Attr(CKA_LABEL, label, 3), CKR_SESSION_READ_ONLY},
        {"private object, public state", rw, hidden, Attr(CKA_LABEL, label, 3), CKR_USER_NOT_LOGGED_IN},
        {"certificate label", rw, cert, Attr(CKA_LABEL, label, 3), CKR_ATTRIBUTE_READ_ONLY},
        {"certificate ID", rw, cert, Attr(CKA_ID, id, 2), CKR_OK},
        {"sensitive without a value", rw, session, Attr(CKA_SENSITIVE, nullptr, 1), CKR_ARGUMENTS_BAD},
        {"extractable of length 0", rw, session, Attr(CKA_EXTRACTABLE, &kTrue, 0), CKR_ATTRIBUTE_VALUE_INVALID},
        {"unknown handle", rw, 0x7777, Attr(CKA_LABEL, label, 3), CKR_OBJECT_HANDLE_INVALID},
        {"token object made a session object", rw, token, Attr(CKA_TOKEN, &kFalse, 1), CKR_ATTRIBUTE_READ_ONLY},
        {"token object, read-write session", rw, token, Attr(CKA_LABEL, label, 3), CKR_OK},
    };
    for (const Case &c : cases) {
        // The count is taken afresh for each case, as successful cases may write. A refused change
        // must be turned down before anything is written to the token.
        const size_t writes = Writes();
        CK_ATTRIBUTE change = c.change;
        EXPECT_EQ(p11_->C_SetAttributeValue(c.session, c.object, &change, 1), c.expected) << c.what;
        if (c.expected != CKR_OK) {
            EXPECT_EQ(Writes(), writes) << c.what;
        }
    }
    // The labels are read back because a return code alone would not show that the change was
    // stored, or that the refused one left the certificate's label alone.
    EXPECT_EQ(Label(rw, session), "new");
    EXPECT_EQ(Label(rw, token), "new");
    EXPECT_EQ(Label(rw, cert), "cert");
    EXPECT_EQ(p11_->C_SetAttributeValue(rw, token, nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectEntryPoints, AFailedWriteLeavesTheObjectAsItWas)
{
    CK_SESSION_HANDLE rw = Open(kRw);
    const CK_OBJECT_HANDLE token = CreateData(rw, "token", true);
    const char label[] = "new";
    CK_ATTRIBUTE change = Attr(CKA_LABEL, label, 3);
    // Makes the token fail a write during the change, after the arguments have passed every check.
    token_->failWriteAt = 1;
    EXPECT_EQ(p11_->C_SetAttributeValue(rw, token, &change, 1), CKR_DEVICE_ERROR);
    // The object must still read as before: a new label kept in memory would no longer match what
    // the token holds.
    EXPECT_EQ(Label(rw, token), "token");
    // The next change, of another object, commits nothing of the failed one.
    CreateData(rw, "other", true);
    // Creating another token object writes to the token again. A change left pending by the
    // failure would go out with that write and show up here.
    EXPECT_EQ(Label(rw, token), "token");
}

TEST_F(ObjectEntryPoints, PointerRulesOfTheSearch)
{
    CK_SESSION_HANDLE ro = Open(kRo);
    CK_OBJECT_HANDLE found[1];
    CK_ULONG count = 5;
    EXPECT_EQ(p11_->C_FindObjectsInit(ro, nullptr, 1), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11_->C_FindObjectsInit(ro, nullptr, 0), CKR_OK);
    // With a maximum of 0 there is nothing to hand out, so either pointer may be null.
    EXPECT_EQ(p11_->C_FindObjects(ro, found, 0, nullptr), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjects(ro, nullptr, 0, &count), CKR_OK);
    // The count stays at 5 because the handle array was null; with an array given, a maximum of 0
    // writes a count of 0.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(p11_->C_FindObjects(ro, found, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_FindObjects(ro, nullptr, 1, &count), CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(p11_->C_CreateObject(ro, nullptr, 1, &handle), CKR_ARGUMENTS_BAD);
}

// The digest is started before C_Finalize and completed after it, so the one session shows both
// sides: its object calls refuse, its running digest does not.
TEST_F(ObjectEntryPoints, AfterFinalizeTheObjectBodiesRefuseWhileTheSessionStillDigests)
{
    CK_SESSION_HANDLE rw = Open(kRw);
    const CK_OBJECT_HANDLE object = CreateData(rw, "x", false);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(p11_->C_DigestInit(rw, &sha), CKR_OK);
    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    char buffer[8] = {};
    CK_ATTRIBUTE a = Attr(CKA_LABEL, buffer, sizeof buffer);
    CK_OBJECT_HANDLE found[1];
    CK_ULONG count = 0, size = 0;
    EXPECT_EQ(p11_->C_GetAttributeValue(rw, object, &a, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_SetAttributeValue(rw, object, &a, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_CreateObject(rw, &a, 1, found), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_DestroyObject(rw, object), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_FindObjectsInit(rw, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_FindObjects(rw, found, 1, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_FindObjectsFinal(rw), CKR_CRYPTOKI_NOT_INITIALIZED);
    // These two calls answer that they are not supported and do not report the finalized library.
    EXPECT_EQ(p11_->C_GetObjectSize(rw, object, &size), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11_->C_CopyObject(rw, object, nullptr, 0, found), CKR_FUNCTION_NOT_SUPPORTED);
    CK_BYTE digest[32];
    CK_ULONG length = sizeof digest;
    EXPECT_EQ(p11_->C_Digest(rw, (CK_BYTE_PTR) "abc", 3, digest, &length), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
}

TEST_F(ObjectEntryPoints, APulledTokensSearchAndAttributesFailWhileClosingWorks)
{
    CK_SESSION_HANDLE rw = Open(kRw);
    const CK_OBJECT_HANDLE object = CreateData(rw, "x", false);
    // The search is opened while the token is present, so that the pull hits a search in progress.
    ASSERT_EQ(p11_->C_FindObjectsInit(rw, nullptr, 0), CKR_OK);
    Pull();
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 9;
    EXPECT_EQ(p11_->C_FindObjects(rw, found, 2, &count), CKR_TOKEN_NOT_PRESENT);
    // The count is cleared on the failure too, so a caller does not read handles that were never
    // written.
    EXPECT_EQ(count, 0u);
    // Ending the search and closing the session have to work without the token, or a caller could
    // not clean up after a pull.
    EXPECT_EQ(p11_->C_FindObjectsFinal(rw), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjectsInit(rw, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
    const char label[] = "new";
    CK_ATTRIBUTE a = Attr(CKA_LABEL, label, 3);
    EXPECT_EQ(p11_->C_SetAttributeValue(rw, object, &a, 1), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11_->C_GetAttributeValue(rw, object, &a, 1), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11_->C_DestroyObject(rw, object), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11_->C_CloseSession(rw), CKR_OK);
}

} // namespace

TEST_F(ObjectEntryPoints, SessionObjectsEndWithTheirSession)
{
    CK_SESSION_HANDLE first = Open(kRw), second = Open(kRw), third = Open(kRw);
    const CK_OBJECT_HANDLE ofFirst = CreateData(first, "first", false);
    const CK_OBJECT_HANDLE ofSecond = CreateData(second, "second", false);
    const CK_OBJECT_HANDLE ofThird = CreateData(third, "third", false);
    // Created by the first session as well, but on the token, so it must outlive that session.
    const CK_OBJECT_HANDLE onToken = CreateData(first, "token", true);

    ASSERT_EQ(p11_->C_CloseSession(first), CKR_OK);
    char buffer[16];
    CK_ATTRIBUTE label = Attr(CKA_LABEL, buffer, sizeof buffer);
    // The lookup goes through the second session, because the first is closed and its handle would
    // be refused before the object is looked at.
    EXPECT_EQ(p11_->C_GetAttributeValue(second, ofFirst, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Label(second, ofSecond), "second");
    EXPECT_EQ(Label(second, onToken), "token");

    // Closing every session of the slot takes every session object with it.
    ASSERT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_OK);
    // The earlier sessions are all gone, so the old object handles need a new session to be looked
    // up with.
    CK_SESSION_HANDLE fresh = Open(kRw);
    EXPECT_EQ(p11_->C_GetAttributeValue(fresh, ofSecond, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_GetAttributeValue(fresh, ofThird, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Label(fresh, onToken), "token");
}

// A call that found its session just before another thread closed it must
// not leave an object behind for a session that no longer exists: nothing
// would ever drop it, and every other session would keep seeing it.
TEST_F(ObjectEntryPoints, ACallRacingTheCloseOfItsSessionLeavesNoObject)
{
    CK_SESSION_HANDLE closing = Open(kRw), other = Open(kRw);
    // A weak pointer does not add to the count it watches. One reference stays while the session
    // is open, so a count of 2 shows that the creator has found the session and holds it too.
    std::weak_ptr<CP11Session> watched = QXCSP11Env::Instance()->GetSessionManager()->FindSession(closing);
    CSlot *slot = Slot();
    // Holding the slot stops the creator between finding its session and storing the object, which
    // turns a rare race into a fixed order.
    ASSERT_EQ(slot->Lock(), CKR_OK);
    CK_RV created = CKR_GENERAL_ERROR;
    std::thread creator([&] {
        std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass),
                                       Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_LABEL, "orphan", 6)};
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        created = p11_->C_CreateObject(closing, t.data(), t.size(), &handle);
    });
    // The creator holds the session and waits for the slot.
    while (watched.use_count() < 2)
        std::this_thread::yield();
    // The session is closed while this thread still holds the slot, so the creator cannot store
    // its object before the close.
    EXPECT_EQ(p11_->C_CloseSession(closing), CKR_OK);
    slot->Unlock();
    // Joining comes before the read of created, which the other thread writes without a lock.
    creator.join();
    EXPECT_EQ(created, CKR_SESSION_HANDLE_INVALID);
    // The search runs in the session that stayed open, where an orphaned object would be visible.
    EXPECT_TRUE(Find(other, {Attr(CKA_LABEL, "orphan", 6)}).empty());
}

// Any CK_BBOOL other than 0 is true: the creation rules and the attribute
// checks read CKA_PRIVATE so, and the search and the store must as well, or
// an object made private with the value 0xFF would be found without a login.
TEST_F(ObjectEntryPoints, APrivateFlagOtherThanOneStillHidesTheObject)
{
    CK_SESSION_HANDLE rw = Open(kRw);
    SetLogin(kLoginUser);
    const CK_BBOOL wide = 0xFF;
    // Both kinds are created because the flag has to be read the same way for session objects and
    // for those stored on the token.
    for (const CK_BBOOL *token : {&kFalse, &kTrue}) {
        std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass), Attr(CKA_TOKEN, token, 1),
                                       Attr(CKA_PRIVATE, &wide, 1), Attr(CKA_LABEL, "wide", 4)};
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        ASSERT_EQ(p11_->C_CreateObject(rw, t.data(), t.size(), &handle), CKR_OK);
    }
    // Finding both as the user proves that they exist, so the empty result after the logout can
    // only come from hiding them.
    EXPECT_EQ(Find(rw, {Attr(CKA_LABEL, "wide", 4)}).size(), 2u);
    SetLogin(kLoginPublic);
    EXPECT_TRUE(Find(rw, {Attr(CKA_LABEL, "wide", 4)}).empty());
}
