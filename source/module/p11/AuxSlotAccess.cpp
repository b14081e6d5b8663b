/*
 * Finds slots and sessions through the QXCSP11Env singleton and gives the vendor operations a slot
 * holder. Take looks the slot up, locks it and applies the token check the caller asked for; the
 * destructor unlocks. The Require and flag methods use slot_ without a null test, so Take must
 * have found a slot first.
 */
#include "p11/AuxSlotAccess.h"

#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

CSlot *FindAuxSlot(CK_SLOT_ID slotId) { return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId); }

std::shared_ptr<CP11Session> FindAuxSession(CK_SESSION_HANDLE hSession)
{
    return QXCSP11Env::Instance()->GetSessionManager()->FindSession(hSession);
}

AuxHeldSlot::~AuxHeldSlot()
{
    // Tests locked_ and not slot_: after a failed Lock, slot_ is set but there is nothing to
    // unlock.
    if (locked_)
        slot_->Unlock();
}

CK_RV AuxHeldSlot::Take(CK_SLOT_ID slotId, CK_RV missing, AuxNeed need)
{
    slot_ = FindAuxSlot(slotId);
    if (!slot_)
        return missing;
    CK_RV rv = slot_->Lock();
    if (rv != CKR_OK)
        return rv;
    locked_ = true;
    // When a check below fails, the lock stays held until the holder is destroyed.
    switch (need) {
    case AuxNeed::Driver:
        return RequireDriver();
    case AuxNeed::Store:
        return RequireStore();
    default:
        return CKR_OK;
    }
}

CK_RV AuxHeldSlot::RequireToken() const
{
    if (!slot_->IsTokenPresent() || !slot_->IsTokenRecognized() || !slot_->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

CK_RV AuxHeldSlot::RequireStore() const
{
    CK_RV rv = RequireToken();
    if (rv == CKR_OK && !slot_->GetStore())
        rv = CKR_TOKEN_NOT_PRESENT;
    return rv;
}

CK_RV AuxHeldSlot::RequireDriver() const { return slot_->GetToken() ? CKR_OK : CKR_TOKEN_NOT_PRESENT; }

CK_FLAGS AuxHeldSlot::TokenFlags() const
{
    CK_TOKEN_INFO info{};
    CStoreBase *store = slot_->GetStore();
    // A failed read also gives 0, the same as no store.
    return store && store->GetTokenInfo(&info) == CKR_OK ? info.flags : 0;
}

CK_RV AuxHeldSlot::StoreTokenFlags(CK_FLAGS flags) const
{
    CStoreBase *store = slot_->GetStore();
    return store ? store->SetTokenFlags(static_cast<uint32_t>(flags)) : CKR_OK;
}

void AuxHeldSlot::KeepPinFlags() const
{
    CTokenBase *token = slot_->GetToken();
    if (!token || !slot_->GetStore())
        return;
    const CK_FLAGS flags = TokenFlags();
    // The OR only adds bits: 0x1 with 0x4 gives 0x5 and is written, 0x1 with 0x1 changes nothing
    // and skips the write.
    const CK_FLAGS kept = flags | token->GetPinFlags();
    // A failed write is not reported: the check's own result counts.
    if (kept != flags)
        static_cast<void>(StoreTokenFlags(kept));
}
