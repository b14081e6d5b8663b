/*
 * Looks up a slot, locks it and tests what the operation needs of it; the holder's destructor
 * gives the lock back.
 */
#include "core/p11/AuxSlotAccess.h"

#include "core/p11/QXCSP11Env.h"
#include "slots/CSlot.h"

CSlot *FindAuxSlot(CK_SLOT_ID slotId) { return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId); }

AuxHeldSlot::~AuxHeldSlot()
{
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
    // Set before the token checks, so that a failed check still leads to an unlock in the
    // destructor.
    locked_ = true;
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
    // Reached only with a token in place, so a missing store shares its code.
    if (rv == CKR_OK && !slot_->GetStore())
        rv = CKR_TOKEN_NOT_PRESENT;
    return rv;
}

// Does not ask whether the token is present or recognised.
CK_RV AuxHeldSlot::RequireDriver() const { return slot_->GetToken() ? CKR_OK : CKR_TOKEN_NOT_PRESENT; }
