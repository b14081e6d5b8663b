/*
 * Answers the slot and token queries of the PKCS#11 interface. Each body first gets the slot
 * manager through one shared gate and stops with CKR_CRYPTOKI_NOT_INITIALIZED when that yields
 * null. Slot queries then go on to the manager, while token and mechanism queries end in
 * CKR_TOKEN_NOT_PRESENT.
 */
#include "core/Impl.h"
#include "core/QXCSP11Env.h"

namespace {
// Entry points of this family answer only while the library is initialised.
CSlotManager *InitializedSlotManager()
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    // Null stands for "not initialised", so callers need no second test.
    return env->GetP11Env()->IsInitialized() ? env->GetSlotManager() : nullptr;
}
} // namespace

CK_RV ImplGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    CSlotManager *slots = InitializedSlotManager();
    if (!slots)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return slots->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV ImplGetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    CSlotManager *slots = InitializedSlotManager();
    if (!slots)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return slots->GetSlotInfo(slotID, pInfo);
}

CK_RV ImplGetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    (void)pInfo;
    CSlotManager *slots = InitializedSlotManager();
    if (!slots)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The slot info is fetched only to test the id and is then dropped. Whatever error the manager
    // gives becomes CKR_SLOT_ID_INVALID.
    CK_SLOT_INFO info;
    if (slots->GetSlotInfo(slotID, &info) != CKR_OK)
        return CKR_SLOT_ID_INVALID;
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV ImplGetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    (void)slotID;
    (void)pMechanismList;
    (void)pulCount;
    if (!InitializedSlotManager())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The slot id is not checked here, so an unknown one gets this answer too, and the count is
    // left unwritten.
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV ImplGetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    (void)slotID;
    (void)type;
    (void)pInfo;
    if (!InitializedSlotManager())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV ImplWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    (void)pReserved;
    CSlotManager *slots = InitializedSlotManager();
    if (!slots)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return slots->WaitForSlotEvent(flags, pSlot);
}
