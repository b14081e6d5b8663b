#pragma once

#include <atomic>
#include <memory>

#include "ipc/ThreadMutex.h"
#include "pkcs11/varnex_pkcs11.h"

// The library mutex: the module's own recursive mutex, or the application's
// mutex callbacks (a facility no entry point reaches: the module always
// creates its own).
class P11Mutex {
public:
    P11Mutex() = default;
    virtual ~P11Mutex();
    P11Mutex(const P11Mutex &) = delete;
    P11Mutex &operator=(const P11Mutex &) = delete;

    CK_RV CreateOwn();
    CK_RV CreateWithCallbacks(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                              CK_UNLOCKMUTEX unlock);
    CK_RV Lock();
    CK_RV Unlock();
    CK_RV Destroy();

private:
    bool own_ = true;
    std::unique_ptr<ThreadMutex> ownMutex_;
    void *appMutex_ = nullptr;
    CK_CREATEMUTEX create_ = nullptr;
    CK_DESTROYMUTEX destroy_ = nullptr;
    CK_LOCKMUTEX lock_ = nullptr;
    CK_UNLOCKMUTEX unlock_ = nullptr;
};

// PKCS#11 library state: the initialisation count and the accepted
// C_Initialize arguments.
class CP11Env {
public:
    CP11Env() = default;
    virtual ~CP11Env() = default;

    bool IsInitialized() const { return initCount_ > 0; }
    CK_RV CreateMutex();
    CK_RV IncInitCount();
    CK_RV DecInitCount();
    // Whether C_Initialize may accept the arguments; records nothing.
    static CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS *args);
    CK_RV ParseInitArgs(const CK_C_INITIALIZE_ARGS *args);

    P11Mutex &Mutex() { return mutex_; }
    int64_t InitCount() const { return initCount_; }
    bool ThreadsAllowed() const { return threadsAllowed_; }

private:
    // Changed under the library mutex; read without it by every entry point.
    std::atomic<int64_t> initCount_{0};
    bool threadsAllowed_ = true;
    bool ownMutex_ = true;
    P11Mutex mutex_;
    CK_CREATEMUTEX createMutex_ = nullptr;
    CK_DESTROYMUTEX destroyMutex_ = nullptr;
    CK_LOCKMUTEX lockMutex_ = nullptr;
    CK_UNLOCKMUTEX unlockMutex_ = nullptr;
};

// Holds the library mutex for a scope.
class LockP11EnvHolder {
public:
    explicit LockP11EnvHolder(CP11Env *env) : env_(env) { env_->Mutex().Lock(); }
    virtual ~LockP11EnvHolder() { env_->Mutex().Unlock(); }
    LockP11EnvHolder(const LockP11EnvHolder &) = delete;
    LockP11EnvHolder &operator=(const LockP11EnvHolder &) = delete;

private:
    CP11Env *env_;
};
