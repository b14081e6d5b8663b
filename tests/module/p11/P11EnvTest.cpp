/*
 * Exercises CP11Env and P11Mutex directly, without the function lists. A table gives ParseInitArgs
 * one shape of arguments per row, the next test walks the initialisation count up to two and back
 * to zero, and the last shows that a refused set of callbacks leaves a mutex unusable until
 * CreateOwn succeeds.
 */
#include <gtest/gtest.h>

#include "p11/P11Env.h"

namespace {
CK_RV CreateStub(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV MutexStub(CK_VOID_PTR) { return CKR_OK; }
} // namespace

TEST(CP11Env, ParseInitArgsTable)
{
    int reserved = 0;
    struct Case {
        const char *what;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    } cases[] = {
        {"all zero", {}, CKR_OK},
        {"reserved set", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"flags 4 alone", {nullptr, nullptr, nullptr, nullptr, 4, nullptr}, CKR_ARGUMENTS_BAD},
        {"flags 5", {nullptr, nullptr, nullptr, nullptr, 5, nullptr}, CKR_OK},
        {"OS locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"two callbacks", {CreateStub, nullptr, MutexStub, nullptr, 0, nullptr}, CKR_ARGUMENTS_BAD},
        {"four callbacks", {CreateStub, MutexStub, MutexStub, MutexStub, 0, nullptr}, CKR_OK},
    };
    for (const auto &c : cases) {
        // A new object for each row, so that no result depends on what an earlier row stored.
        CP11Env env;
        EXPECT_EQ(env.ParseInitArgs(&c.args), c.expected) << c.what;
    }
    CP11Env env;
    EXPECT_EQ(env.ParseInitArgs(nullptr), CKR_OK);

    CK_C_INITIALIZE_ARGS noThreads{nullptr, nullptr, nullptr, nullptr, CKF_LIBRARY_CANT_CREATE_OS_THREADS, nullptr};
    EXPECT_EQ(env.ParseInitArgs(&noThreads), CKR_OK);
    EXPECT_FALSE(env.ThreadsAllowed());
}

TEST(CP11Env, InitCountRules)
{
    CP11Env env;
    EXPECT_FALSE(env.IsInitialized());
    EXPECT_EQ(env.IncInitCount(), CKR_OK);
    EXPECT_EQ(env.IncInitCount(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // The call that answered with an error counted too. The decrements go from 2 to 1 to 0, and
    // the third one is refused.
    EXPECT_EQ(env.InitCount(), 2);
    EXPECT_EQ(env.DecInitCount(), CKR_OK);
    EXPECT_TRUE(env.IsInitialized());
    EXPECT_EQ(env.DecInitCount(), CKR_OK);
    EXPECT_FALSE(env.IsInitialized());
    EXPECT_EQ(env.DecInitCount(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST(P11Mutex, ApplicationModeNeedsAllCallbacks)
{
    P11Mutex mutex;
    EXPECT_EQ(mutex.CreateWithCallbacks(CreateStub, nullptr, MutexStub, MutexStub), CKR_ARGUMENTS_BAD);
    // The refused creation must leave no half-made mutex behind, so locking, unlocking and
    // destroying it all fail.
    EXPECT_EQ(mutex.Lock(), CKR_CANT_LOCK);
    EXPECT_EQ(mutex.Unlock(), CKR_CANT_LOCK);
    EXPECT_EQ(mutex.Destroy(), CKR_CANT_LOCK);
    EXPECT_EQ(mutex.CreateOwn(), CKR_OK);
    EXPECT_EQ(mutex.Lock(), CKR_OK);
    EXPECT_EQ(mutex.Unlock(), CKR_OK);
}
