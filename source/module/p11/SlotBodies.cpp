/*
 * Answers the slot, token and mechanism queries and waits for slot events. Each query about one
 * slot goes through FindAndLockSlot, then hands the locked slot to a SlotLockHolder before looking
 * at it, so every later return releases it. The slot list locks the shared slot table instead, and
 * the event wait takes no lock here.
 */
#include "p11/Impl.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// The library is initialised: the slot manager, else null.
CSlotManager *InitializedSlotManager()
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    return env->GetP11Env()->IsInitialized() ? env->GetSlotManager() : nullptr;
}

// init, slot and lock: the slot, held by the caller's SlotLockHolder from a
// successful return on.
CK_RV FindAndLockSlot(CK_SLOT_ID slotID, CSlot **slot)
{
    CSlotManager *slots = InitializedSlotManager();
    if (!slots)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = slots->GetSlot(slotID);
    // The pointer is tested before locking, and it is already stored for the caller even when the
    // lock then fails.
    if (!*slot)
        return CKR_SLOT_ID_INVALID;
    return (*slot)->Lock();
}

// Call with the slot locked: the driver pointer tested here is used by the caller right
// afterwards. The mechanism queries report any of the three failures as CKR_TOKEN_NOT_PRESENT.
bool TokenUsable(const CSlot *slot)
{
    return slot->IsTokenPresent() && slot->IsTokenRecognized() && slot->GetToken();
}

} // namespace

CK_RV ImplGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    CSlotManager *slots = InitializedSlotManager();
    if (!slots)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CShareMemory *table = slots->GetSlotTableArea();
    // The holder gets null when the table could not be locked, so it has no lock to give back; the
    // list is produced in either case.
    ShareMemoryLockHolder hold(table->Lock() == kServiceOk ? table : nullptr);
    return slots->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV ImplGetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    CSlot *slot = nullptr;
    CK_RV rv = FindAndLockSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    // Built only after a successful lock, since a holder on a slot that was never locked would
    // release a lock it does not own.
    SlotLockHolder hold(slot);
    return slot->GetSlotInfo(pInfo);
}

CK_RV ImplGetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    CSlot *slot = nullptr;
    CK_RV rv = FindAndLockSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    // Absence is tested before recognition, so an empty slot reports a missing token and not an
    // unrecognised one.
    if (!slot->GetToken() || !slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot->IsTokenRecognized() || !slot->IsStoreReady())
        return CKR_TOKEN_NOT_RECOGNIZED;
    // The refresh comes before the store pointer is fetched, so the pointer and the information
    // read through it belong to the refreshed state.
    rv = slot->RefreshObjects();
    if (rv != CKR_OK)
        return rv;
    CStoreBase *store = slot->GetStore();
    if (!store)
        return CKR_TOKEN_NOT_RECOGNIZED;
    rv = store->GetTokenInfo(pInfo);
    if (rv != CKR_OK)
        return rv;
    // The store leaves the session counts to us: this process's sessions.
    const CP11SessionManager *sessions = QXCSP11Env::Instance()->GetSessionManager();
    // Written after GetTokenInfo has filled the structure; set earlier, the counts could be
    // overwritten by the store.
    pInfo->ulSessionCount = sessions->CountSessions(slotID);
    pInfo->ulRwSessionCount = sessions->CountRwSessions(slotID);
    return CKR_OK;
}

CK_RV ImplGetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    // Held so that a removal cannot delete the driver under the call.
    CSlot *slot = nullptr;
    CK_RV rv = FindAndLockSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    if (!TokenUsable(slot))
        return CKR_TOKEN_NOT_PRESENT;
    return slot->GetToken()->GetMechanismList(pMechanismList, pulCount);
}

CK_RV ImplGetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    CSlot *slot = nullptr;
    CK_RV rv = FindAndLockSlot(slotID, &slot);
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    if (!TokenUsable(slot))
        return CKR_TOKEN_NOT_PRESENT;
    return slot->GetToken()->GetMechanismInfo(type, pInfo);
}

CK_RV ImplWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // Flags must be exactly 0 or CKF_DONT_BLOCK, so a further bit beside CKF_DONT_BLOCK is refused
    // too. PKCS#11 reserves the last argument, which must be null.
    if ((flags != 0 && flags != CKF_DONT_BLOCK) || !pSlot || pReserved)
        return CKR_ARGUMENTS_BAD;
    CSlotManager *slots = InitializedSlotManager();
    if (!slots)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return slots->WaitForSlotEvent(flags, pSlot);
}
