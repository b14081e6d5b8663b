#pragma once

#include <memory>

#include "pkcs11/varnex_pkcs11.h"
#include "session/CSession.h"

class CSlot;

// What every session-level body begins with: the session of the handle
// (kept alive for the call), its slot, and the slot lock, released when the
// holder goes.
class HeldSession {
public:
    HeldSession() = default;
    virtual ~HeldSession();
    HeldSession(const HeldSession &) = delete;
    HeldSession &operator=(const HeldSession &) = delete;

    // CKR_SESSION_HANDLE_INVALID for an unknown session or a slot that is
    // gone, the lock's code when it cannot be taken.
    CK_RV Take(CK_SESSION_HANDLE handle);

    CP11Session *Session() const { return session_.get(); }
    CSlot *Slot() const { return slot_; }

private:
    std::shared_ptr<CP11Session> session_;
    CSlot *slot_ = nullptr;
    bool locked_ = false;
};

// The bodies that work on a slot id: the initialised library, the slot and
// its lock, released when the holder goes.
class HeldSlot {
public:
    HeldSlot() = default;
    virtual ~HeldSlot();
    HeldSlot(const HeldSlot &) = delete;
    HeldSlot &operator=(const HeldSlot &) = delete;

    // CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID, or the lock's code.
    CK_RV Take(CK_SLOT_ID slotId);

    CSlot *Slot() const { return slot_; }

private:
    CSlot *slot_ = nullptr;
    bool locked_ = false;
};
