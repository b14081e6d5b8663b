#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ipc/CShareMemory.h"
#include "objects/CP11ObjBase.h"
#include "objects/SecureWipe.h"
#include "store/CBuddyPath.h"
#include "store/CStoreBase.h"
#include "store/StoreIndex.h"
#include "store/StoreZone.h"

class CP11Obj_Container;

// The object store on the token's three files (index, public data, private
// data), worked on through their shared copies, one shared area per zone:
// 0 the index image, 1 the public data, 2 the private data. Nothing reaches
// the token before Commit, which writes the data files before the index.
//
// Changes are staged in this process (a private index image and the records
// placed) and reach the shared copies only once the token holds them: an
// operation that fails, or a process that stops half-way, leaves the token
// and the shared copies as the last commit left them. A failed commit rolls
// the staged changes back.
//
// An area whose change counter is 0 has not been read from the token (or the
// read failed): it is not loaded, nothing is placed in it and the next attach
// reads it again. So is an area whose counter carries kCommitting: a commit
// marks the areas it writes while it writes them, and a process that dies
// half-way leaves them marked, for the next process to read them again from
// the token, whose index may already be the new one.
//
// Lock order: the slot lock, then the token's device lock (taken with the
// slot), then the index area lock, then a zone area lock. Every operation
// that reads or writes the token takes the slot lock (again) before any area
// lock.
class CBuddyStore : public CStoreBase {
public:
    static constexpr uint32_t kStoreType = 0x20001;

    CBuddyStore(CTokenBase *driver, CSlot *slot, bool firstProcess);
    ~CBuddyStore() override;

    uint32_t GetStoreType() override { return kStoreType; }
    CK_RV AssignHandle(CP11ObjBase *object) override;
    CK_RV Load() override;
    CK_RV CreateStore(StoreInitParams *params) override { return InitToken(params); }
    CK_RV CreateTokenObject(CP11ObjBase *object) override;
    CK_RV CreateKeyObject(CP11ObjBase *object) override { return CreateTokenObject(object); }
    CK_RV CreateKeyPairObjects(CP11ObjBase *publicKey, CP11ObjBase *privateKey) override;
    CK_RV DestroyTokenObject(CP11ObjBase *object) override;
    CK_RV StoreAndCommit(CP11ObjBase *object) override;
    CK_RV AssignContainerName(CP11ObjBase *object) override;
    CK_RV DestroyContainer(const char *name) override;
    CK_RV UpdateTokenObject(CP11ObjBase *object) override;
    CK_RV LoadPrivateObjects(bool publicOnly) override;
    CK_RV SyncObjects() override { return SyncZones(); }
    CK_RV Logout() override;
    CK_RV InitToken(StoreInitParams *params) override;
    CK_RV ReInitToken(const uint8_t *soPin, CK_ULONG length, const char *label) override;
    CK_RV Commit() override;
    void Abandon() override { Rollback(); }
    CK_RV Detach() override;
    CK_RV WaitSegmentsCleared() override;
    CK_RV ClearSegments() override;
    bool IsInitialized() override { return tokenInfo_.flags != 0; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO *info) override;
    CK_RV SetLabel(const char *label) override;
    CK_RV SetTokenFlags(uint32_t flags) override;
    CK_RV SetTokenFlagsNoLock(uint32_t flags) override;
    CK_RV SetLoginCacheTimeout(uint64_t milliseconds) override;
    CK_RV GetLoginCacheTimeout(CK_ULONG *milliseconds) override;
    uint8_t GetKeyFileCount(CK_ULONG kind) override;
    uint8_t GetHeaderReservedByte() override { return header_[store_index::kReserved]; }
    CK_RV AttachPublic(bool bump) override;
    CK_RV AttachPrivate() override;
    CK_RV ReopenPrivateSegment() override;
    CK_RV ReadRsaPublicKey(CK_ULONG keyIndex, uint8_t *modulus, uint64_t *modulusLength, uint8_t *exponent,
                           uint64_t *exponentLength, uint64_t flag) override;
    CK_RV ImportRsaPublicKey(CK_ULONG keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                             const uint8_t *exponent, uint64_t exponentLength) override;

    // The location of a cached token object's record; null when it has none.
    const CBuddyPath *GetPath(CK_OBJECT_HANDLE handle) const;
    // Fills a 114-byte header for a new store from a 96-byte parameter block.
    CK_RV BuildHeader(const uint8_t *params, uint8_t *header);
    // Name of a zone's shared area for a slot id.
    static std::string AreaName(CK_SLOT_ID slotId, int zone);

    // How WaitSegmentsCleared looks for the old store's areas to go.
    struct ClearedWait {
        int tries = 31;
        std::chrono::milliseconds pause{100};
    };
    void SetClearedWait(ClearedWait wait) { clearedWait_ = wait; }
    // The key type and key file of every key record of the zones read,
    // whether or not it became an object: a file a record names is in use.
    void KeyFilesOfRecords(std::vector<std::pair<CK_ULONG, uint8_t>> *files) const;

private:
    // A member joined to its key container, so that a failed creation can
    // leave the container as it was.
    struct ContainerLink {
        CP11Obj_Container *container = nullptr;
        bool created = false;
        int position = 0;
        CK_OBJECT_HANDLE previous = 0;
    };

    CK_RV StoreObject(CP11ObjBase *object);
    // Names, links and places a new object in the staged change.
    CK_RV StageTokenObject(CP11ObjBase *object, ContainerLink *link);
    // Stores new objects in one commit: all of them, or none.
    CK_RV CreateTokenObjects(CP11ObjBase *const *objects, size_t count);
    CK_RV AllocObject(int zone, const uint8_t *bytes, CK_ULONG length, uint16_t *offset);
    CK_RV FreeObject(int zone, uint16_t offset);
    CK_RV SyncZones();
    CK_RV SyncZoneObjects(int zone, bool containers, bool *dropped);
    void BuildTokenInfo(bool withPinState);
    void BuildExtentMaps();
    void ResetCaches();
    // force: rebuild even when the counter is the one this process set last.
    bool ReloadZone(int zone, bool force = false);
    bool ReloadedZone(int zone, bool *reloadFlag);
    CK_RV ReadZone(int zone);
    CK_RV SetHeaderField(size_t offset, const uint8_t *bytes, size_t length);
    // Opens the staged image from the shared index when none is open.
    CK_RV BeginChange();
    // Drops the staged changes: the store is as the last commit left it.
    void Rollback();
    // Commit with the slot lock held by the caller.
    CK_RV CommitLocked();
    // indexUncertain: the index write failed and the committed index could
    // not be written back, so the token may hold either.
    CK_RV WriteStaged(bool *indexUncertain);
    bool RestoreIndexRange(uint16_t file, size_t offset, size_t size);
    void PublishStaged();
    bool Loaded(int zone);
    void UndoLink(const ContainerLink &link);
    static constexpr uint32_t kCommitting = 0x80000000;
    static bool IsCurrent(uint32_t counter) { return counter != 0 && (counter & kCommitting) == 0; }
    uint32_t BumpCounter(int zone);
    uint32_t GetCounter(int zone) const { return areas_[zone].GetChangeCounter(); }
    CK_RV OpenOrCreate(int zone, uint64_t size);
    uint8_t *IndexImage();
    uint8_t *Directory(int zone);
    static int ZoneOf(const CP11ObjBase &object) { return object.IsPrivate() ? 2 : 1; }
    CK_RV LinkIntoContainer(CP11ObjBase *object, ContainerLink *link);

    [[maybe_unused]] bool firstProcess_; // kept as given; nothing reads it
    ClearedWait clearedWait_;
    bool reloadPublic_ = true;
    bool reloadPrivate_ = true;
    CShareMemory areas_[3];
    CK_TOKEN_INFO tokenInfo_{};
    bool headerChanged_ = false;
    bool dirChanged_[3] = {};
    StoreZone zones_[3]; // 1 public, 2 private; 0 unused
    std::vector<std::pair<uint32_t, uint32_t>> readList_[3];
    std::map<uint32_t, SecureBytes> records_[3];
    uint32_t seen_[3] = {};
    uint8_t header_[store_index::kHeaderSize] = {};
    bool damaged_ = false;
    std::map<CK_OBJECT_HANDLE, CBuddyPath> paths_;

    // The change being staged since the last commit.
    bool staging_ = false;
    uint32_t stagedFrom_ = 0; // index counter the staged image was taken at
    uint8_t stagedIndex_[store_index::kIndexSize] = {};
    std::map<uint32_t, SecureBytes> staged_[3]; // records placed, by offset
    StoreZone committedZones_[3];
    std::map<CK_OBJECT_HANDLE, CBuddyPath> committedPaths_;
};
