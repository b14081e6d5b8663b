#pragma once

#include <memory>

#include "pkcs11/varnex_pkcs11.h"
#include "slots/SlotEventNotifier.h"

class CP11Session;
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

    // The store's token flags, 0 without a store.
    CK_FLAGS TokenFlags() const;
    // Writes the store's token flags; a token without a store keeps none.
    CK_RV StoreTokenFlags(CK_FLAGS flags) const;
    // After a failed PIN check: the driver's PIN flags join the store's.
    void KeepPinFlags() const;

private:
    CSlot *slot_ = nullptr;
    bool locked_ = false;
};

// The slot of an id without its lock, or null.
CSlot *FindAuxSlot(CK_SLOT_ID slotId);

// One of this process's sessions, or null.
std::shared_ptr<CP11Session> FindAuxSession(CK_SESSION_HANDLE hSession);

// Runs an operation between its begin event and its success or failure
// event (begin + 1, begin + 2), which the other processes see whatever
// happens, an escaping exception too.
template <typename Operation>
CK_RV Announced(CK_SLOT_ID slotId, uint32_t begin, Operation operation)
{
    CK_RV result = CKR_GENERAL_ERROR;
    SlotEventNotifier announce(slotId, begin, 0, &result, begin + 1, 0, begin + 2, 0);
    result = operation();
    return result;
}
