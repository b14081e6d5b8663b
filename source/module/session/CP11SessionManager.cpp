#include "session/CP11SessionManager.h"

#include <vector>

#include "p11/QXCSP11Env.h"
#include "session/SessionHandle.h"
#include "slots/CSlot.h"

namespace {

// What the closing of sessions asks of their slot: their session objects
// go, and the login ends with the slot's last session, on the card too.
// The caller may hold the slot already (the lock is recursive).
CK_RV EndSessionsOnSlot(CK_SLOT_ID slotId, const std::vector<CK_SESSION_HANDLE> &closed,
                        const CP11SessionManager &sessions)
{
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId);
    if (!slot)
        return CKR_GENERAL_ERROR;
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return sessions.CountSessions(slotId) != 0 ? CKR_OK : rv;
    SlotLockHolder hold(slot);
    for (CK_SESSION_HANDLE handle : closed)
        slot->DropSessionObjects(handle);
    // A session opened meanwhile (under this lock) keeps the login.
    if (sessions.CountSessions(slotId) != 0)
        return CKR_OK;
    return slot->LogOutOfCard();
}

} // namespace

CP11SessionManager::~CP11SessionManager() = default;

CK_SESSION_HANDLE CP11SessionManager::NextHandleLocked()
{
    // Never 0, never MaskHandle(0) (the owner mark of objects made without
    // a session), never a handle given out before.
    do
        ++counter_;
    while (MaskHandle(counter_) == 0);
    return MaskHandle(counter_);
}

CK_RV CP11SessionManager::OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE *handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    std::lock_guard<std::mutex> hold(lock_);
    const CK_SESSION_HANDLE next = NextHandleLocked();
    std::shared_ptr<CP11Session> session;
    try {
        session = std::make_shared<CP11Session>(slotId, (flags & CKF_RW_SESSION) != 0, next);
        sessions_.emplace(next, session);
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    }
    *handle = next;
    return CKR_OK;
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE handle)
{
    CK_SLOT_ID slotId = 0;
    std::shared_ptr<CP11Session> closing;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = sessions_.find(handle);
        if (it == sessions_.end())
            return CKR_SESSION_HANDLE_INVALID;
        closing = std::move(it->second);
        sessions_.erase(it);
        slotId = closing->GetSlotId();
    }
    // Outside the table mutex: the slot lock is taken there.
    return EndSessionsOnSlot(slotId, {handle}, *this);
}

CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId)
{
    // Sessions that no call holds any more end here, outside the mutex.
    std::vector<std::shared_ptr<CP11Session>> closing;
    std::vector<CK_SESSION_HANDLE> handles;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->GetSlotId() == slotId) {
                handles.push_back(it->first);
                closing.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return EndSessionsOnSlot(slotId, handles, *this);
}

std::shared_ptr<CP11Session> CP11SessionManager::FindSession(CK_SESSION_HANDLE handle) const
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? nullptr : it->second;
}

template <typename Predicate>
CK_ULONG CP11SessionManager::Count(Predicate predicate) const
{
    std::lock_guard<std::mutex> hold(lock_);
    CK_ULONG count = 0;
    for (const auto &entry : sessions_) {
        if (predicate(*entry.second))
            ++count;
    }
    return count;
}

CK_ULONG CP11SessionManager::CountSessions(CK_SLOT_ID slotId) const
{
    return Count([slotId](const CP11Session &s) { return s.GetSlotId() == slotId; });
}

CK_ULONG CP11SessionManager::CountRwSessions(CK_SLOT_ID slotId) const
{
    return Count([slotId](const CP11Session &s) { return s.GetSlotId() == slotId && s.IsReadWrite(); });
}

void CP11SessionManager::ForgetContextLogins(CK_SLOT_ID slotId)
{
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &[handle, session] : sessions_)
        if (session && session->GetSlotId() == slotId)
            session->ClearContextLogin();
}

bool CP11SessionManager::HasReadOnlySession(CK_SLOT_ID slotId) const
{
    return Count([slotId](const CP11Session &s) { return s.GetSlotId() == slotId && !s.IsReadWrite(); }) != 0;
}
