// The vendor operations that change or read one field of the store's
// header: the label and the login-cache time-out.
#include "core/p11/AuxBodies.h"
#include "core/p11/AuxSlotAccess.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

CK_RV AuxSetTokenLabel(CK_SLOT_ID slotID, const char *pLabel)
{
    // Tested before the slot is taken, so a null label gives CKR_ARGUMENTS_BAD even when slotID is
    // wrong too.
    if (!pLabel)
        return CKR_ARGUMENTS_BAD;
    // Declared at function scope, so it is destroyed only after the store call in the return
    // statement has finished.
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
    // The time-out goes to the store unchanged, and the store's own result is the answer.
    return held.Slot()->GetStore()->SetLoginCacheTimeout(timeoutMs);
}

CK_RV AuxGetLoginCacheTimeout(CK_SLOT_ID slotID, CK_ULONG *pTimeoutMs)
{
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID, AuxNeed::Store); rv != CKR_OK)
        return rv;
    return held.Slot()->GetStore()->GetLoginCacheTimeout(pTimeoutMs);
}
