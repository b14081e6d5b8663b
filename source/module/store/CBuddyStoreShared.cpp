// The store's shared copies of the token files: opening, filling from the
// token, change counters and reloading this process's caches.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ipc/IpcNames.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "store/CBuddyStore.h"

using namespace store_index;

std::string CBuddyStore::AreaName(CK_SLOT_ID slotId, int zone)
{
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "_%lX_%X", static_cast<unsigned long>(slotId), static_cast<unsigned>(zone));
    return IpcNamePrefix() + suffix;
}

uint32_t CBuddyStore::BumpCounter(int zone)
{
    if (!areas_[zone].IsOpen())
        return 0;
    // 0 is kept for an area that has not been read from the token, the top
    // bit for one being written.
    uint32_t next = (areas_[zone].GetChangeCounter() & ~kCommitting) + 1;
    if (next & kCommitting)
        next = 1;
    areas_[zone].SetChangeCounter(next);
    seen_[zone] = next;
    return seen_[zone];
}

uint8_t *CBuddyStore::IndexImage()
{
    if (!areas_[0].IsOpen() || areas_[0].GetSize() < kIndexSize)
        return nullptr;
    return areas_[0].GetData();
}

uint8_t *CBuddyStore::Directory(int zone)
{
    uint8_t *image = IndexImage();
    return image ? image + DirOffset(zone) : nullptr;
}

bool CBuddyStore::Loaded(int zone)
{
    if (!areas_[zone].IsOpen() || areas_[zone].Lock() != kServiceOk)
        return false;
    ShareMemoryLockHolder holder(&areas_[zone]);
    return IsCurrent(GetCounter(zone));
}

CK_RV CBuddyStore::OpenOrCreate(int zone, uint64_t size)
{
    if (areas_[zone].IsOpen())
        return CKR_OK;
    const std::string name = AreaName(slot_ ? slot_->GetSlotId() : 0, zone);
    if (areas_[zone].Open(name) == kServiceOk)
        return CKR_OK;
    if (size == 0 || areas_[zone].Create(name, size) != kServiceOk)
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

void CBuddyStore::BuildExtentMaps()
{
    const uint8_t *image = IndexImage();
    IndexState state = image ? CheckIndex(image, areas_[0].GetSize()) : IndexState::Damaged;
    // A damaged index is not used at all: the token reads as not initialised.
    damaged_ = state == IndexState::Damaged;
    for (int zone = 1; zone <= 2; ++zone) {
        if (state == IndexState::Valid)
            zones_[zone].Build(Le32(header_ + (zone == 1 ? kPublicSize : kPrivateSize)), image + DirOffset(zone),
                               DirEntries(zone));
        else
            zones_[zone].Clear();
    }
    headerChanged_ = false;
    dirChanged_[1] = dirChanged_[2] = false;
}

bool CBuddyStore::ReloadZone(int zone, bool force)
{
    if (!areas_[zone].IsOpen() || (zone > 0 && !areas_[0].IsOpen()))
        return false;
    if (zone > 0 && areas_[0].Lock() != kServiceOk)
        return false;
    ShareMemoryLockHolder indexHolder(zone > 0 ? &areas_[0] : nullptr);
    if (areas_[zone].Lock() != kServiceOk)
        return false;
    ShareMemoryLockHolder holder(&areas_[zone]);
    uint32_t counter = GetCounter(zone);
    if (!force && counter == seen_[zone] && counter != 0)
        return false;
    if (zone == 0) {
        if (areas_[0].GetSize() >= kHeaderSize)
            std::memcpy(header_, areas_[0].GetData(), kHeaderSize);
        else
            std::memset(header_, 0, kHeaderSize);
        BuildExtentMaps();
        BuildTokenInfo(false);
    } else {
        records_[zone].clear();
        const uint8_t *dir = Directory(zone);
        if (dir && !damaged_) {
            for (size_t i = 0; i < DirEntries(zone); ++i) {
                DirEntry e = ReadEntry(dir, i);
                if (e.length == 0 || static_cast<uint64_t>(e.offset) + e.length > areas_[zone].GetSize())
                    continue;
                const uint8_t *begin = areas_[zone].GetData() + e.offset;
                records_[zone][e.offset].assign(begin, begin + e.length);
            }
        }
    }
    seen_[zone] = counter;
    return true;
}

// Fills a zone's area from the token. The caller holds the slot lock, taken
// before any area lock; a failure leaves the area's counter at 0, so the
// area counts as not loaded and the next attach reads it again.
CK_RV CBuddyStore::ReadZone(int zone)
{
    if (areas_[zone].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holder(&areas_[zone]);
    if (!areas_[zone].GetData())
        return CKR_HOST_MEMORY;
    if (readList_[zone].empty())
        return CKR_OK;
    const uint16_t file = driver_->ZoneToFileId(zone);
    uint64_t fileSize = 0;
    CK_RV rv = zone == 1 ? driver_->SelectFileWithSize(file, &fileSize) : driver_->SelectFile(file);
    if (rv != CKR_OK)
        return rv;
    for (const auto &[offset, length] : readList_[zone]) {
        const uint64_t end = static_cast<uint64_t>(offset) + length;
        if (zone == 1 && end > fileSize)
            return CKR_TOKEN_NOT_RECOGNIZED;
        // The area is the zone's size; the index was checked against it.
        if (end > areas_[zone].GetSize())
            return CKR_TOKEN_NOT_RECOGNIZED;
        if (length == 0)
            continue;
        rv = driver_->ReadBinary(file, areas_[zone].GetData() + offset, offset, length);
        if (rv != CKR_OK)
            return rv;
    }
    BumpCounter(zone);
    ReloadZone(zone, true);
    return CKR_OK;
}

CK_RV CBuddyStore::AttachPublic(bool bump)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    // The slot first: the token is read under the area locks below.
    CK_RV rv = slot_ ? slot_->Lock() : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder slotHolder(slot_);
    Rollback();
    const std::string indexName = AreaName(slot_ ? slot_->GetSlotId() : 0, 0);
    // Whether the index file is the card's selected file already: nothing
    // reaches the card between here and the read, under the slot lock.
    bool indexSelected = false;
    if (!areas_[0].IsOpen() && areas_[0].Open(indexName) != kServiceOk) {
        uint64_t size = 0;
        rv = driver_->SelectFileWithSize(driver_->ZoneToFileId(0), &size);
        if (rv != CKR_OK)
            return rv;
        indexSelected = true;
        // An index file shorter than the image cannot hold a store.
        if (size < kIndexSize || size > CShareMemory::kMaxAreaSize)
            return CKR_TOKEN_NOT_RECOGNIZED;
        if (areas_[0].Create(indexName, size) != kServiceOk)
            return CKR_HOST_MEMORY;
    }
    if (areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder indexHolder(&areas_[0]);
    if (!IsCurrent(GetCounter(0))) {
        // Not loaded: a failed read leaves it so, for the next attach.
        const uint16_t file = driver_->ZoneToFileId(0);
        rv = indexSelected ? CKR_OK : driver_->SelectFile(file);
        if (rv == CKR_OK)
            rv = driver_->ReadBinary(file, areas_[0].GetData(), 0, areas_[0].GetSize());
        if (rv != CKR_OK)
            return rv;
        BumpCounter(0);
    } else if (bump) {
        BumpCounter(0);
    }
    // Attaching rebuilds this process's caches whatever the counters say.
    ReloadZone(0, true);
    if (!IsInitialized())
        return CKR_TOKEN_NOT_RECOGNIZED;

    // Failures below leave the index as it is: other processes keep the
    // token's records, and this one reads the zone again next time.
    rv = OpenOrCreate(1, tokenInfo_.ulTotalPublicMemory);
    if (rv != CKR_OK)
        return rv;
    if (areas_[1].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    {
        ShareMemoryLockHolder publicHolder(&areas_[1]);
        if (!IsCurrent(GetCounter(1))) {
            readList_[1] = StoreZone::Merge(zones_[1].InUse());
            rv = ReadZone(1);
            if (rv != CKR_OK)
                return rv;
            BumpCounter(1);
        } else if (bump) {
            BumpCounter(1);
        }
    }
    ReloadZone(1, true);
    return CKR_OK;
}

CK_RV CBuddyStore::AttachPrivate()
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = slot_ ? slot_->Lock() : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder slotHolder(slot_);
    // The private directory comes from the index: an index not loaded (or
    // left marked by a process that died in its commit) is read first.
    if (!Loaded(0)) {
        rv = AttachPublic(true);
        if (rv != CKR_OK)
            return rv;
        reloadPublic_ = reloadPrivate_ = true;
    }
    if (!IsInitialized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    rv = OpenOrCreate(2, tokenInfo_.ulTotalPrivateMemory);
    if (rv != CKR_OK)
        return rv;
    // The index lock first: the reload below takes it under the zone lock.
    if (areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder indexHolder(&areas_[0]);
    if (areas_[2].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    {
        ShareMemoryLockHolder holder(&areas_[2]);
        if (!IsCurrent(GetCounter(2))) {
            readList_[2] = StoreZone::Merge(zones_[2].InUse());
            rv = ReadZone(2);
            if (rv != CKR_OK)
                return rv;
            BumpCounter(2);
        }
    }
    ReloadZone(2, true);
    return CKR_OK;
}

CK_RV CBuddyStore::ReopenPrivateSegment() { return OpenOrCreate(2, tokenInfo_.ulTotalPrivateMemory); }

CK_RV CBuddyStore::Detach()
{
    Rollback();
    tokenInfo_.flags = 0;
    for (int zone = 0; zone < 3; ++zone) {
        areas_[zone].Close();
        zones_[zone].Clear();
        readList_[zone].clear();
        records_[zone].clear();
        seen_[zone] = 0;
    }
    return CKR_OK;
}

CK_RV CBuddyStore::ClearSegments()
{
    Rollback();
    // All three open before any goes: an area is found behind the ones
    // before it in the slot's region, so they are cleared from the last.
    for (int zone = 0; zone < 3; ++zone)
        if (!areas_[zone].IsOpen())
            areas_[zone].Open(AreaName(slot_ ? slot_->GetSlotId() : 0, zone));
    for (int zone = 2; zone >= 0; --zone) {
        if (areas_[zone].IsOpen())
            areas_[zone].Clear();
        seen_[zone] = 0;
    }
    return CKR_OK;
}

CK_RV CBuddyStore::WaitSegmentsCleared()
{
    for (int zone = 0; zone < 3; ++zone) {
        areas_[zone].Close();
        const std::string name = AreaName(slot_ ? slot_->GetSlotId() : 0, zone);
        int tries = 0;
        while (areas_[zone].Open(name) == kServiceOk) {
            areas_[zone].Close();
            if (++tries >= clearedWait_.tries)
                return CKR_CANT_LOCK;
            std::this_thread::sleep_for(clearedWait_.pause);
        }
        areas_[zone].Close();
    }
    return CKR_OK;
}
