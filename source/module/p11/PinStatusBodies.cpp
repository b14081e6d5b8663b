// The vendor operations that report the PINs' state: the retry bytes with
// the store's token flags, and the tries left of one PIN.
#include "p11/AuxBodies.h"
#include "p11/AuxSlotAccess.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "drivers/PinInfo.h"
#include "drivers/TokenTransactionHolder.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

CK_RV AuxGetTokenStatus(CK_SLOT_ID slotID, void *pPinInfo)
{
    if (!pPinInfo)
        return CKR_ARGUMENTS_BAD;
    AuxHeldSlot held;
    CK_RV rv = held.Take(slotID, CKR_SLOT_ID_INVALID);
    if (rv != CKR_OK)
        return rv;
    CSlot *slot = held.Slot();
    // The flags below are the store's as every process last wrote them.
    static_cast<void>(slot->RefreshObjects());
    if ((rv = held.RequireToken()) != CKR_OK)
        return rv;
    auto *info = static_cast<PinInfo *>(pPinInfo);
    rv = slot->GetToken()->GetPinInfo(info);
    CK_TOKEN_INFO tokenInfo{};
    if (slot->GetStore() && slot->GetStore()->GetTokenInfo(&tokenInfo) == CKR_OK)
        info->TokenFlags = tokenInfo.flags;
    return rv;
}

// Takes no slot lock; the token transaction keeps the driver's exchanges
// together (so it waits while another caller holds the slot, whose lock
// holds the transaction), and the shared driver outlives a removal that
// comes meanwhile.
CK_RV AuxGetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG *pulTriesLeft)
{
    // The drivers read one PIN's counter whatever they are given: an unknown
    // type would answer with the user's tries.
    if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
        return CKR_USER_TYPE_INVALID;
    std::shared_ptr<CP11Session> session = FindAuxSession(hSession);
    if (!session)
        return CKR_SESSION_HANDLE_INVALID;
    CSlot *slot = FindAuxSlot(session->GetSlotId());
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    // Kept alive here: a removal may detach it meanwhile.
    const std::shared_ptr<CTokenBase> token = slot->ShareToken();
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    if (!pulTriesLeft)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = token->BeginTransaction();
    if (rv != CKR_OK)
        return rv;
    TokenTransactionHolder transaction(token.get());
    uint64_t tries = 0;
    rv = token->GetPinRetriesLeft(userType, &tries);
    if (rv == CKR_OK)
        *pulTriesLeft = static_cast<CK_ULONG>(tries);
    return rv;
}
