#include "p11/HeldSession.h"

#include "p11/QXCSP11Env.h"
#include "slots/CSlot.h"

HeldSession::~HeldSession()
{
    softwareUse_ = {};
    if (call_.owns_lock())
        call_.unlock();
    if (locked_)
        slot_->Unlock();
}

CK_RV HeldSession::Take(CK_SESSION_HANDLE handle, uint64_t softwareOperation)
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    session_ = env->GetSessionManager()->FindSession(handle);
    if (!session_)
        return CKR_SESSION_HANDLE_INVALID;
    slot_ = env->GetSlotManager()->GetSlot(session_->GetSlotId());
    if (!slot_)
        return CKR_SESSION_HANDLE_INVALID;
    if (softwareOperation) {
        std::unique_lock<std::recursive_mutex> call(session_->CallLock());
        if (session_->RunsInSoftware(softwareOperation)) {
            softwareUse_ = slot_->HoldForSoftwareUse();
            call_ = std::move(call);
            // A close since the lookup ends the call here too.
            if (env->GetSessionManager()->FindSession(handle) != session_)
                return CKR_SESSION_HANDLE_INVALID;
            return CKR_OK;
        }
    }
    CK_RV rv = slot_->Lock();
    if (rv != CKR_OK)
        return rv;
    locked_ = true;
    call_ = std::unique_lock<std::recursive_mutex>(session_->CallLock());
    // A close between the lookup and the lock has already dropped the
    // session's objects under this lock; anything this call made for the
    // session would outlive it.
    if (env->GetSessionManager()->FindSession(handle) != session_)
        return CKR_SESSION_HANDLE_INVALID;
    return CKR_OK;
}

HeldSlot::~HeldSlot()
{
    if (locked_)
        slot_->Unlock();
}

CK_RV HeldSlot::Take(CK_SLOT_ID slotId)
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    if (!env->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    slot_ = env->GetSlotManager()->GetSlot(slotId);
    if (!slot_)
        return CKR_SLOT_ID_INVALID;
    CK_RV rv = slot_->Lock();
    if (rv != CKR_OK)
        return rv;
    locked_ = true;
    return CKR_OK;
}
