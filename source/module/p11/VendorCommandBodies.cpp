// The vendor operations that hand the token to the client: a raw command,
// and the slot held across calls.
#include "p11/AuxBodies.h"
#include "p11/AuxSlotAccess.h"
#include "slots/CSlot.h"

// Leaves the slot's lock and token transaction held until AuxUnlockSlot on
// the same thread. Both are machine-wide semaphores whose changes the
// kernel undoes when the holding process dies, so a client that ends
// without unlocking frees the slot for the others.
CK_RV AuxLockSlot(CK_SLOT_ID slotID)
{
    CSlot *slot = FindAuxSlot(slotID);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    return slot->Lock();
}

// Releases one lock of the calling thread; a thread that holds none
// releases nothing.
CK_RV AuxUnlockSlot(CK_SLOT_ID slotID)
{
    CSlot *slot = FindAuxSlot(slotID);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    slot->Unlock();
    return CKR_OK;
}

CK_RV AuxSendVendorCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen, CK_BYTE_PTR pResponse,
                           CK_ULONG *pulResponseLen, CK_ULONG mode, CK_BYTE_PTR pKey, CK_ULONG ulKeyLen)
{
    AuxHeldSlot held;
    CK_RV rv = held.Take(slotID, CKR_TOKEN_NOT_PRESENT);
    if (rv != CKR_OK)
        return rv;
    uint64_t responseLength = pulResponseLen ? *pulResponseLen : 0;
    rv = held.Slot()->SendVendorCommand(pCommand, ulCommandLen, pResponse, pulResponseLen ? &responseLength : nullptr,
                                        mode, pKey, ulKeyLen);
    if (pulResponseLen)
        *pulResponseLen = static_cast<CK_ULONG>(responseLength);
    return rv;
}
