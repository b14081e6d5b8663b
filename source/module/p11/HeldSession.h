#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "pkcs11/varnex_pkcs11.h"
#include "session/CSession.h"

class CSlot;

// What every session-level body begins with: the session of the handle
// (kept alive for the call), its slot, the slot lock and the session's own
// call lock, released when the holder goes. A call of an operation that
// runs in the module's software alone takes the session's call lock and a
// hold on the slot that keeps its driver in place, not the slot lock nor
// the token: sessions of several threads then sign or digest at once.
// Lock order: the slot lock, then the session's; or the session's, then
// the software hold.
class HeldSession {
public:
    HeldSession() = default;
    virtual ~HeldSession();
    HeldSession(const HeldSession &) = delete;
    HeldSession &operator=(const HeldSession &) = delete;

    // CKR_SESSION_HANDLE_INVALID for an unknown session or a slot that is
    // gone, the lock's code when it cannot be taken.
    // softwareOperation: the operation bit of a call that may run without
    // the slot lock when the session's operation allows it.
    CK_RV Take(CK_SESSION_HANDLE handle, uint64_t softwareOperation = 0);

    CP11Session *Session() const { return session_.get(); }
    CSlot *Slot() const { return slot_; }
    // Whether the call runs without the slot lock.
    bool InSoftware() const { return softwareUse_.owns_lock(); }

private:
    std::shared_ptr<CP11Session> session_;
    CSlot *slot_ = nullptr;
    bool locked_ = false;
    // Released before the slot lock.
    std::unique_lock<std::recursive_mutex> call_;
    std::shared_lock<std::shared_mutex> softwareUse_;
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
