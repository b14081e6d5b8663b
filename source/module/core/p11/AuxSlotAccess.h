#pragma once

#include "pkcs11/varnex_pkcs11.h"

class CSlot;

// What an operation needs of the slot it has taken.
enum class AuxNeed {
    Slot,   // the slot alone
    Driver, // the token's driver
    Store,  // a present, recognised token with its object store
};

// The steps the vendor operations share: the slot of an id, taken with its
// lock until the holder goes, then the token checks. Unlike the standard
// bodies they do not ask whether the library is initialised.
class AuxHeldSlot {
public:
    AuxHeldSlot() = default;
    virtual ~AuxHeldSlot();
    AuxHeldSlot(const AuxHeldSlot &) = delete;
    AuxHeldSlot &operator=(const AuxHeldSlot &) = delete;

    // missing: what an unknown slot id answers (each operation has its own);
    // then the lock's code, then CKR_TOKEN_NOT_PRESENT when the slot lacks
    // what the operation needs.
    CK_RV Take(CK_SLOT_ID slotId, CK_RV missing, AuxNeed need = AuxNeed::Slot);

    // A present, recognised token with its driver, else
    // CKR_TOKEN_NOT_PRESENT.
    CK_RV RequireToken() const;
    // The same, with the token's object store.
    CK_RV RequireStore() const;
    // A driver alone, else CKR_TOKEN_NOT_PRESENT.
    CK_RV RequireDriver() const;

    CSlot *Slot() const { return slot_; }

private:
    CSlot *slot_ = nullptr;
    bool locked_ = false;
};

// The slot of an id without its lock, or null.
CSlot *FindAuxSlot(CK_SLOT_ID slotId);
