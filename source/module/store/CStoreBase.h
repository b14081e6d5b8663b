#pragma once

#include <memory>

#include "pkcs11/varnex_pkcs11.h"

class CSlot;
class CTokenBase;

// A token's object store, as the slot uses it. The store keeps the token's
// PKCS#11 objects in files on the token and shares its cache with the other
// processes; it is used only under the slot's lock.
class CStoreBase {
public:
    virtual ~CStoreBase() = default;

    // Reads the index and the public objects.
    virtual CK_RV Load() = 0;
    // Marks the private zone for reloading.
    virtual CK_RV Logout() = 0;
    // Erases the store's shared areas (the token is gone).
    virtual CK_RV ClearSegments() = 0;
    // Closes the store's shared areas (another process re-creates the store).
    virtual CK_RV Detach() = 0;
    virtual CK_RV ReopenPrivateSegment() = 0;
    // Reloads the cached objects when another process changed the store.
    virtual CK_RV SyncObjects() = 0;
    virtual CK_RV GetLoginCacheTimeout(CK_ULONG *timeoutMs) = 0;
    virtual bool IsInitialized() = 0;
    // Rebuilds and copies the token information.
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO *info) = 0;
};

#include <functional>

// The store of a token that holds the on-token application, or null when the
// module cannot attach one.
std::unique_ptr<CStoreBase> CreateTokenStore(CTokenBase *driver, CSlot *slot, bool firstProcess);

// Replaces the store factory (tests put a fake store behind a slot); an
// empty maker restores the built-in one.
using TokenStoreMaker = std::function<std::unique_ptr<CStoreBase>(CTokenBase *, CSlot *, bool)>;
void OverrideTokenStoreFactory(TokenStoreMaker maker);
