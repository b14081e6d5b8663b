// The vendor operation that makes the token's object store anew from a
// client's parameter block.
#include "p11/AuxBodies.h"
#include "p11/AuxSlotAccess.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "store/StoreInitParams.h"

// The other processes detach their stores at the begin event and reload
// at the end event; the slot stays held meanwhile, so they wait for it.
CK_RV AuxReinitTokenStore(CK_SLOT_ID slotID, void *pParams)
{
    if (!pParams)
        return CKR_ARGUMENTS_BAD;
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_TOKEN_NOT_PRESENT); rv != CKR_OK)
        return rv;
    return Announced(slotID, kEventReinitStoreBegin, [&] {
        return held.Slot()->ReinitTokenStore(static_cast<const StoreInitParams *>(pParams));
    });
}
