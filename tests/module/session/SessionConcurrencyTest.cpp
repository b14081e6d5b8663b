// Threads that open, use and close sessions on one slot while others search
// it, another closes them all and another asks for their information; run
// under the thread and address sanitizers.
#include <atomic>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"

using namespace sessiontest;

namespace {

// Calls the session entry points of one slot from several threads at once and checks that each
// return code is one the interleaving can explain. In the first test, workers with a fixed number
// of rounds set the length of the run, while searchers, a closer and a reader loop until a shared
// flag stops them. The second test shares a single session between a thread that pages a search
// and one that keeps ending and restarting it. Failures on the threads are counted in an atomic,
// which is read after they are joined.
class SessionConcurrency : public SessionFixture {};

TEST_F(SessionConcurrency, OpenUseAndCloseWhileAllAreClosed)
{
    constexpr int kWorkers = 4;
    constexpr int kRounds = 150;
    std::atomic<bool> stop{false};
    // The handle a worker opened last. It may already be closed when the reader uses it, and is
    // invalid until the first open.
    std::atomic<CK_SESSION_HANDLE> recent{CK_INVALID_HANDLE};
    std::atomic<int> unexpected{0};
    // Passes if rv is one of the allowed codes; otherwise it counts the failure and reports the
    // code in hex.
    auto expectAny = [&](CK_RV rv, std::initializer_list<CK_RV> allowed) {
        for (CK_RV ok : allowed) {
            if (rv == ok)
                return;
        }
        ++unexpected;
        ADD_FAILURE() << "rv 0x" << std::hex << rv;
    };

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
                // Odd workers open read-write sessions and even ones read-only, so both kinds are
                // open side by side.
                CK_RV rv = p11_->C_OpenSession(kSlot, w % 2 ? kRw : kRo, nullptr, nullptr, &handle);
                // No other code is allowed: a close-all cannot invalidate a handle that has not
                // been given out yet.
                expectAny(rv, {CKR_OK});
                if (rv != CKR_OK)
                    continue;
                recent = handle;
                // A C_CloseAllSessions may end the session at any step.
                CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
                expectAny(p11_->C_DigestInit(handle, &sha), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                CK_BYTE out[32];
                CK_ULONG length = sizeof out;
                // CKR_OPERATION_NOT_INITIALIZED is not accepted. Once the init has succeeded, the
                // session either still has its digest or is gone; after a failed init the handle
                // must stay invalid.
                expectAny(p11_->C_Digest(handle, (CK_BYTE_PTR) "abc", 3, out, &length),
                          {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                CK_BYTE random[12];
                expectAny(p11_->C_GenerateRandom(handle, random, sizeof random), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                expectAny(p11_->C_CloseSession(handle), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
            }
        });
    }
    // Searchers make session objects, find them and change them; a close-all
    // may end their session, and its objects with it, at any step.
    std::vector<std::thread> searchers;
    for (int w = 0; w < 2; ++w) {
        searchers.emplace_back([&] {
            const CK_OBJECT_CLASS dataClass = CKO_DATA;
            const char label[] = "mine";
            while (!stop) {
                CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
                CK_RV rv = p11_->C_OpenSession(kSlot, kRo, nullptr, nullptr, &handle);
                expectAny(rv, {CKR_OK});
                if (rv != CKR_OK)
                    continue;
                // The same template creates the object and searches for it. The label's length of
                // 4 leaves out the terminating zero.
                CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&dataClass), sizeof dataClass},
                                    {CKA_LABEL, const_cast<char *>(label), 4}};
                CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
                expectAny(p11_->C_CreateObject(handle, t, 2, &object), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                expectAny(p11_->C_FindObjectsInit(handle, t, 2), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                CK_OBJECT_HANDLE found[4];
                CK_ULONG count = 0;
                expectAny(p11_->C_FindObjects(handle, found, 4, &count), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                expectAny(p11_->C_FindObjectsFinal(handle), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                // Shortens the label from "mine" to "mi".
                CK_ATTRIBUTE change = {CKA_LABEL, const_cast<char *>(label), 2};
                // If the session ended before the object was made, object is still
                // CK_INVALID_HANDLE, so a bad object handle is a valid answer from here on.
                expectAny(p11_->C_SetAttributeValue(handle, object, &change, 1),
                          {CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID});
                char buffer[8];
                CK_ATTRIBUTE read = {CKA_LABEL, buffer, sizeof buffer};
                expectAny(p11_->C_GetAttributeValue(handle, object, &read, 1),
                          {CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID});
                expectAny(p11_->C_DestroyObject(handle, object),
                          {CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID});
                expectAny(p11_->C_CloseSession(handle), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
            }
        });
    }
    std::thread closer([&] {
        while (!stop) {
            expectAny(p11_->C_CloseAllSessions(kSlot), {CKR_OK});
            // Gives the other threads a chance to get some calls in between two close-alls.
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        while (!stop) {
            CK_SESSION_INFO info;
            expectAny(p11_->C_GetSessionInfo(recent, &info), {CKR_OK, CKR_SESSION_HANDLE_INVALID});
            CK_TOKEN_INFO token;
            expectAny(p11_->C_GetTokenInfo(kSlot, &token), {CKR_OK});
        }
    });
    // The workers end by themselves after their rounds. The other threads end only once stop is
    // set, so joining them first would wait forever.
    for (std::thread &t : workers)
        t.join();
    stop = true;
    for (std::thread &t : searchers)
        t.join();
    closer.join();
    reader.join();
    // Every thread that could add to the count has been joined by now.
    EXPECT_EQ(unexpected, 0);

    // Nothing is left behind: the slot counts no session.
    ASSERT_EQ(p11_->C_CloseAllSessions(kSlot), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11_->C_GetTokenInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(info.ulSessionCount, 0u);
}

// One session's search paged by one thread while another ends and restarts
// it: the search state is never read while it is being cleared.
TEST_F(SessionConcurrency, ASearchEndedByAnotherThreadWhilePaged)
{
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(p11_->C_OpenSession(kSlot, kRw, nullptr, nullptr, &handle), CKR_OK);
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&dataClass), sizeof dataClass}};
    // Read two at a time, 32 objects take 16 calls to page through, which leaves many points where
    // the other thread can end the search halfway.
    for (int i = 0; i < 32; ++i) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        // ASSERT is fine up to here. Once the pager runs, an early return would destroy a joinable
        // thread and terminate the program, so the loop below uses EXPECT.
        ASSERT_EQ(p11_->C_CreateObject(handle, t, 1, &object), CKR_OK);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread pager([&] {
        while (!stop) {
            CK_OBJECT_HANDLE found[2];
            CK_ULONG count = 0;
            CK_RV rv = p11_->C_FindObjects(handle, found, 2, &count);
            // Adds 1 for an unexpected code and 0 otherwise. CKR_OPERATION_NOT_INITIALIZED is the
            // normal answer between a Final and the next Init.
            unexpected += rv != CKR_OK && rv != CKR_OPERATION_NOT_INITIALIZED;
        }
    });
    for (int round = 0; round < 300; ++round) {
        // Only this thread starts and ends searches, so neither call may ever find the search in
        // the wrong state.
        EXPECT_EQ(p11_->C_FindObjectsInit(handle, t, 1), CKR_OK);
        EXPECT_EQ(p11_->C_FindObjectsFinal(handle), CKR_OK);
    }
    stop = true;
    // Joined before the session is closed, since the pager would count an invalid session handle
    // as unexpected.
    pager.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(p11_->C_CloseSession(handle), CKR_OK);
}

} // namespace
