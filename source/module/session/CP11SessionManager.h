#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "pkcs11/varnex_pkcs11.h"
#include "session/CSession.h"

// The process's sessions. One mutex guards the table, and FindSession hands
// out shared ownership, so a C_CloseSession on another thread never frees a
// session that a call is using.
//
// Lock order: the slot lock before the table mutex; nothing here takes a
// slot lock while it holds the table mutex.
class CP11SessionManager {
public:
    CP11SessionManager() = default;
    virtual ~CP11SessionManager();
    CP11SessionManager(const CP11SessionManager &) = delete;
    CP11SessionManager &operator=(const CP11SessionManager &) = delete;

    CK_RV Init() { return CKR_OK; }

    CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE *handle);
    // Logs the slot out when its last session closes.
    CK_RV CloseSession(CK_SESSION_HANDLE handle);
    // The caller holds the slot; always logs it out.
    CK_RV CloseAllSessions(CK_SLOT_ID slotId);
    std::shared_ptr<CP11Session> FindSession(CK_SESSION_HANDLE handle) const;

    CK_ULONG CountSessions(CK_SLOT_ID slotId) const;
    CK_ULONG CountRwSessions(CK_SLOT_ID slotId) const;
    bool HasReadOnlySession(CK_SLOT_ID slotId) const;
    // A logout ends what context-specific logins granted on the slot's
    // sessions. The caller holds the slot.
    void ForgetContextLogins(CK_SLOT_ID slotId);

private:
    template <typename Predicate>
    CK_ULONG Count(Predicate predicate) const;
    CK_SESSION_HANDLE NextHandleLocked();

    mutable std::mutex lock_;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<CP11Session>> sessions_;
    CK_ULONG counter_ = 0;
};
