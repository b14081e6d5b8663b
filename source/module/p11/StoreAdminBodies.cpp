// The vendor operation that makes the token's object store anew from a
// client's parameter block.
#include "p11/AuxBodies.h"
#include "p11/AuxSlotAccess.h"
#include "core/ModuleConfig.h"
#include "p11/PinLengthRules.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "store/StoreInitParams.h"

// The other processes detach their stores at the begin event and reload
// at the end event; the slot stays held meanwhile, so they wait for it.
CK_RV AuxReinitTokenStore(CK_SLOT_ID slotID, void *pParams)
{
    if (!pParams)
        return CKR_ARGUMENTS_BAD;
    // Before the slot lets its store go: a PIN no token takes re-creates
    // nothing. The banking card has no SO PIN, so an empty one is left to
    // the driver, as a missing one is.
    const auto *params = static_cast<const StoreInitParams *>(pParams);
    const bool soPinGiven = params->SoPin && params->SoPin[0];
    if (CK_RV rv = CheckPinText(soPinGiven ? params->SoPin : nullptr, g_ModuleConfig.SoPinMinLen,
                                g_ModuleConfig.SoPinMaxLen);
        rv != CKR_OK)
        return rv;
    if (CK_RV rv = CheckPinText(params->UserPin, g_ModuleConfig.UserPinMinLen, g_ModuleConfig.UserPinMaxLen);
        rv != CKR_OK)
        return rv;
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(slotID, CKR_TOKEN_NOT_PRESENT); rv != CKR_OK)
        return rv;
    return Announced(slotID, kEventReinitStoreBegin, [&] {
        return held.Slot()->ReinitTokenStore(params);
    });
}
