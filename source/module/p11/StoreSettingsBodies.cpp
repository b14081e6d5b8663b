// The vendor operations that change or read one field of the store's
// header, the label and the login-cache time-out, and the state of the
// login cache.
#include "p11/AuxBodies.h"
#include "p11/AuxSlotAccess.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

CK_RV AuxSetTokenLabel(CK_SLOT_ID slotID, const char *pLabel)
{
    if (!pLabel)
        return CKR_ARGUMENTS_BAD;
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID, AuxNeed::Store); rv != CKR_OK)
        return rv;
    return held.Slot()->GetStore()->SetLabel(pLabel);
}

CK_RV AuxSetLoginCacheTimeout(CK_SLOT_ID slotID, CK_ULONG timeoutMs)
{
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID, AuxNeed::Store); rv != CKR_OK)
        return rv;
    return held.Slot()->GetStore()->SetLoginCacheTimeout(timeoutMs);
}

CK_RV AuxGetLoginCacheTimeout(CK_SLOT_ID slotID, CK_ULONG *pTimeoutMs)
{
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID, AuxNeed::Store); rv != CKR_OK)
        return rv;
    return held.Slot()->GetStore()->GetLoginCacheTimeout(pTimeoutMs);
}

// Takes no slot lock: it answers while another caller holds the slot, from
// what the slot's last lock or release saw.
CK_RV AuxGetLoginCacheState(CK_SLOT_ID slotID, CK_BBOOL flag, CK_ULONG *pState, CK_ULONG *pulLen)
{
    constexpr CK_ULONG kStateLength = sizeof(CK_ULONG);
    if (!flag || !pulLen)
        return CKR_ARGUMENTS_BAD;
    CSlot *slot = FindAuxSlot(slotID);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (!pState) {
        *pulLen = kStateLength;
        return CKR_OK;
    }
    if (*pulLen < kStateLength) {
        *pulLen = kStateLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized())
        return CKR_TOKEN_NOT_PRESENT;
    *pState = static_cast<CK_ULONG>(slot->LoginCacheState());
    *pulLen = kStateLength;
    return CKR_OK;
}
