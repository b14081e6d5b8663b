#pragma once

#include <functional>
#include <memory>

#include "pkcs11/varnex_pkcs11.h"

class CP11ObjBase;
class CTokenBase;

// What the object classes need of the slot that owns them: its object cache.
// Objects keep only their slot id and look the slot up on every call
// (ObjectSlotResolver); the slot implements this view of itself.
class IObjectSlot {
public:
    virtual ~IObjectSlot() = default;

    // The cached object with that handle, or null; the caller shares its
    // ownership with the cache. No refresh, no lock.
    virtual std::shared_ptr<CP11ObjBase> FindObject(CK_OBJECT_HANDLE handle) = 0;
    // The first cached container, in handle order, that lists the handle.
    virtual CP11ObjBase *FindContainer(CK_OBJECT_HANDLE member) = 0;
    // Every cached object in ascending handle order until the visitor returns false.
    virtual void VisitObjects(const std::function<bool(CP11ObjBase &object)> &visitor) = 0;
    // The slot's token driver, null when the token has gone; valid while the
    // slot is held. Keys whose cipher runs on the token reach it here.
    virtual CTokenBase *GetToken() const { return nullptr; }
    virtual bool IsUserLoggedIn() const { return false; }
};
