#pragma once

#include <memory>

#include "pkcs11/varnex_pkcs11.h"

class CP11ObjBase;
class CSlot;
class CTokenBase;
struct StoreInitParams;

// A token's object store, as the slot uses it. The store keeps the token's
// PKCS#11 objects in files on the token and shares its cache with the other
// processes; it has no lock of its own and is used only under the slot's
// lock. The operations are listed in their fixed order. Those the slot did
// not call before have bodies here that refuse, so older test stores that
// implement only the slot's calls still build.
class CStoreBase {
public:
    CStoreBase(CTokenBase *driver = nullptr, CSlot *slot = nullptr) : driver_(driver), slot_(slot) {}
    virtual ~CStoreBase() = default;
    CStoreBase(const CStoreBase &) = delete;
    CStoreBase &operator=(const CStoreBase &) = delete;

    virtual uint32_t GetStoreType() { return 0; }
    // A handle in the public or private token range for a new object.
    virtual CK_RV AssignHandle(CP11ObjBase *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Reads the index and the public objects.
    virtual CK_RV Load() = 0;
    virtual CK_RV ReservedA() { return CKR_OK; }
    virtual CK_RV CreateStore(StoreInitParams *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV CreateTokenObject(CP11ObjBase *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV CreateKeyObject(CP11ObjBase *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV CreateKeyPairObjects(CP11ObjBase *, CP11ObjBase *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV DestroyTokenObject(CP11ObjBase *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV StoreAndCommit(CP11ObjBase *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV AssignContainerName(CP11ObjBase *) { return CKR_OK; }
    virtual CK_RV DestroyContainer(const char *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV UpdateTokenObject(CP11ObjBase *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // true: the public zone again; false: the private zone after a login.
    virtual CK_RV LoadPrivateObjects(bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV PostLoadHook() { return CKR_OK; }
    // Reloads the cached objects when another process changed the store.
    virtual CK_RV SyncObjects() = 0;
    // Marks the private zone for reloading.
    virtual CK_RV Logout() = 0;
    virtual CK_RV InitToken(StoreInitParams *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV ReservedB() { return CKR_OK; }
    virtual CK_RV ReInitToken(const uint8_t *, CK_ULONG, const char *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Writes the staged records, then the changed parts of the index; on
    // failure the staged changes are dropped.
    virtual CK_RV Commit() { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Drops the changes staged since the last commit, for a caller that
    // fails between a change and its commit.
    virtual void Abandon() {}
    // Closes the store's shared areas (another process re-creates the store).
    virtual CK_RV Detach() = 0;
    virtual CK_RV WaitSegmentsCleared() { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Erases the store's shared areas (the token is gone).
    virtual CK_RV ClearSegments() = 0;
    virtual bool IsInitialized() = 0;
    // Rebuilds and copies the token information.
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO *info) = 0;
    virtual CK_RV SetLabel(const char *) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV SetTokenFlags(uint32_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV SetTokenFlagsNoLock(uint32_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV SetLoginCacheTimeout(uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV GetLoginCacheTimeout(CK_ULONG *timeoutMs) = 0;
    virtual uint8_t GetKeyFileCount(CK_ULONG) { return 0; }
    virtual uint8_t GetHeaderReservedByte() { return 0; }
    virtual CK_RV AttachPublic(bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV AttachPrivate() { return CKR_FUNCTION_NOT_SUPPORTED; }
    virtual CK_RV ReopenPrivateSegment() = 0;
    virtual CK_RV ReadRsaPublicKey(CK_ULONG, uint8_t *, uint64_t *, uint8_t *, uint64_t *, uint64_t)
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    virtual CK_RV ImportRsaPublicKey(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint64_t)
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }

protected:
    CTokenBase *driver_; // borrowed
    CSlot *slot_;        // borrowed, owns the store
};

#include <functional>

// The store of a token that holds the on-token application, or null when the
// module cannot attach one.
std::unique_ptr<CStoreBase> CreateTokenStore(CTokenBase *driver, CSlot *slot, bool firstProcess);

// Replaces the store factory (tests put a fake store behind a slot); an
// empty maker restores the built-in one.
using TokenStoreMaker = std::function<std::unique_ptr<CStoreBase>(CTokenBase *, CSlot *, bool)>;
void OverrideTokenStoreFactory(TokenStoreMaker maker);
