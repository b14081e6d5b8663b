#pragma once

#include <atomic>
#include <mutex>

#include "objects/CP11ObjBase.h"

// Every key object: what a session asks of its key before a cipher or a
// signature runs.
class CKeyObject : public CP11ObjBase {
public:
    explicit CKeyObject(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}
    // Checks the mechanism and prepares the key for it.
    virtual CK_RV CryptInit(const CK_MECHANISM *mechanism);
    virtual CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size);
    // Moves on each time a set-up replaces state that an operation carries
    // in the key from call to call (a stream, a schedule of the mechanism's
    // parameters), so that another session's operation on the same key
    // sees that its state is gone.
    uint64_t CryptState() const { return cryptState_; }
    // Held around each use of that state: sessions of several threads may
    // run their ciphers on one key at once.
    std::recursive_mutex &OperationLock() const { return operationLock_; }

protected:
    void NewCryptState() { ++cryptState_; }

private:
    std::atomic<uint64_t> cryptState_{0};
    mutable std::recursive_mutex operationLock_;
};
