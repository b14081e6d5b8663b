#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pkcs11/varnex_pkcs11.h"

class CP11ObjBase;
class CStoreBase;
class CTokenBase;

// What the object classes need of the slot that owns them: its object cache,
// and for the key objects its token, store and key files.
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

    // The key objects' view: the slot's object store (null without one)
    // and its key files, judged by the cached token keys.
    virtual CStoreBase *GetStore() const = 0;
    // The lowest key file of the kind that no cached token key holds;
    // CKR_DEVICE_MEMORY when every one is held.
    virtual CK_RV FindFreeRsaKeyIndex(uint8_t *index) = 0;
    virtual CK_RV FindFreeSm2KeyIndex(uint8_t *index) = 0;
    // The key file of the cached RSA token key with that modulus;
    // CKR_KEY_HANDLE_INVALID when none has it.
    virtual CK_RV FindRsaKeyIndexByModulus(const uint8_t *modulus, CK_ULONG length, uint8_t *index) = 0;
};
