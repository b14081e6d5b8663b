/*
 * Holds the library mutex, counts initialisations and checks the arguments of C_Initialize.
 * ParseInitArgs validates through CheckInitArgs and records what CreateMutex may later hand to the
 * mutex. Lock, Unlock and Destroy follow the mode that the last create call set in own_, so a
 * create call must come first.
 */
#include "p11/P11Env.h"

#include <algorithm>

P11Mutex::~P11Mutex() { Destroy(); }

CK_RV P11Mutex::CreateOwn()
{
    own_ = true;
    ownMutex_ = std::make_unique<ThreadMutex>();
    return CKR_OK;
}

CK_RV P11Mutex::CreateWithCallbacks(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                                    CK_UNLOCKMUTEX unlock)
{
    own_ = false;
    if (!create || !destroy || !lock || !unlock)
        return CKR_ARGUMENTS_BAD;
    create_ = create;
    destroy_ = destroy;
    lock_ = lock;
    unlock_ = unlock;
    return create_(&appMutex_);
}

CK_RV P11Mutex::Lock()
{
    // Before CreateOwn there is no mutex object, and the call returns CKR_OK without holding
    // anything.
    if (own_) {
        if (ownMutex_)
            ownMutex_->Lock();
        return CKR_OK;
    }
    return lock_ ? lock_(appMutex_) : CKR_CANT_LOCK;
}

CK_RV P11Mutex::Unlock()
{
    if (own_) {
        if (ownMutex_)
            ownMutex_->Unlock();
        return CKR_OK;
    }
    return unlock_ ? unlock_(appMutex_) : CKR_CANT_LOCK;
}

CK_RV P11Mutex::Destroy()
{
    if (own_) {
        ownMutex_.reset();
        return CKR_OK;
    }
    if (!destroy_)
        return CKR_CANT_LOCK;
    CK_RV rv = destroy_(appMutex_);
    // The handle is dropped only on success, so after a failed destroy it is still known.
    if (rv == CKR_OK)
        appMutex_ = nullptr;
    return rv;
}

CK_RV CP11Env::CreateMutex()
{
    if (ownMutex_)
        return mutex_.CreateOwn();
    return mutex_.CreateWithCallbacks(createMutex_, destroyMutex_, lockMutex_, unlockMutex_);
}

CK_RV CP11Env::IncInitCount()
{
    // From 0 the count becomes 1 and the call succeeds; from 1 it becomes 2 and the caller hears
    // that the library is already initialised.
    return ++initCount_ < 2 ? CKR_OK : CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

CK_RV CP11Env::DecInitCount()
{
    return --initCount_ >= 0 ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV CP11Env::CheckInitArgs(const CK_C_INITIALIZE_ARGS *args)
{
    if (!args)
        return CKR_OK;
    const auto *bytes = reinterpret_cast<const unsigned char *>(args);
    if (std::all_of(bytes, bytes + sizeof(CK_C_INITIALIZE_ARGS), [](unsigned char b) { return b == 0; }))
        return CKR_OK;
    if (args->pReserved)
        return CKR_ARGUMENTS_BAD;
    // Non-zero flags need at least one of the two known bits: 4 alone is refused, 2
    // (CKF_OS_LOCKING_OK) passes.
    if (args->flags != 0 && !(args->flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)))
        return CKR_ARGUMENTS_BAD;
    int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    // The callbacks come as a full set or not at all; ParseInitArgs relies on this when it tests
    // CreateMutex alone.
    if (callbacks != 0 && callbacks != 4)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV CP11Env::ParseInitArgs(const CK_C_INITIALIZE_ARGS *args)
{
    // Null arguments are valid but hold nothing to read, so the defaults stay.
    if (CK_RV rv = CheckInitArgs(args); rv != CKR_OK || !args)
        return rv;
    threadsAllowed_ = !(args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS);
    if (!(args->flags & CKF_OS_LOCKING_OK) && args->CreateMutex) {
        createMutex_ = args->CreateMutex;
        destroyMutex_ = args->DestroyMutex;
        lockMutex_ = args->LockMutex;
        unlockMutex_ = args->UnlockMutex;
    }
    return CKR_OK;
}
