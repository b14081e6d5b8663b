// Brings the slot's object cache in line with the records of the shared
// copies after other processes changed them.
#include <set>

#include "drivers/CTokenBase.h"
#include "objects/ObjectClassTable.h"
#include "slots/CSlot.h"
#include "store/CBuddyStore.h"

using namespace store_index;

namespace {

// Only the first four bytes are read, little-endian, so a longer value is cut to its low 32 bits
// and a shorter one is refused. On false, *out is untouched.
bool RecordInteger(const SecureBytes &record, CK_ATTRIBUTE_TYPE type, CK_ULONG *out)
{
    CK_ATTRIBUTE attr{};
    if (!CP11ObjBase::FindInRecord(record.data(), record.size(), type, &attr) || !attr.pValue ||
        attr.ulValueLen < 4)
        return false;
    *out = Le32(static_cast<const uint8_t *>(attr.pValue));
    return true;
}

// The same four-byte rule for an object already in the cache, so its class compares directly with
// the one read from a record.
bool ObjectClass(const CP11ObjBase &object, CK_ULONG *out)
{
    const CP11ObjAttr *attr = object.GetAttr(CKA_CLASS);
    if (!attr || !attr->GetValue() || attr->GetValueLen() < 4)
        return false;
    *out = Le32(attr->GetValue());
    return true;
}

// The object for a record; null (passed over) for a class or type that the
// class table does not build.
CK_RV MakeObject(const SecureBytes &record, CK_ULONG cls, CK_SLOT_ID slotId, std::shared_ptr<CP11ObjBase> *out)
{
    CK_ULONG subtype = 0;
    // A class without a subtype attribute is looked up with subtype 0; one that has such an
    // attribute must carry it in the record.
    const CK_ATTRIBUTE_TYPE subtypeAttribute = ObjectSubtypeAttribute(cls);
    if (subtypeAttribute && !RecordInteger(record, subtypeAttribute, &subtype))
        return CKR_TEMPLATE_INCOMPLETE;
    const ObjectKind *kind = nullptr;
    if (FindObjectKind(cls, subtype, &kind) == ObjectKindLookup::Found)
        *out = kind->make(slotId);
    return CKR_OK;
}

// A record that cannot become an object (damaged, or its key file unreadable)
// loses that object alone; a token gone or no memory stops the whole load.
bool IsDroppable(CK_RV rv)
{
    return rv != CKR_DEVICE_REMOVED && rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_HOST_MEMORY;
}

} // namespace

// Appends to *files without clearing it or removing duplicates: a public and a private key record
// naming the same key type and index give two entries. Only the index value's first byte is used.
// It reads records_ as last reloaded and takes no area lock.
void CBuddyStore::KeyFilesOfRecords(std::vector<std::pair<CK_ULONG, uint8_t>> *files) const
{
    for (int zone = 1; zone <= 2; ++zone) {
        for (const auto &[offset, record] : records_[zone]) {
            CK_ULONG cls = 0, keyType = 0;
            CK_ATTRIBUTE index{};
            if (!RecordInteger(record, CKA_CLASS, &cls) || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) ||
                !RecordInteger(record, CKA_KEY_TYPE, &keyType) ||
                !CP11ObjBase::FindInRecord(record.data(), record.size(), CKA_KEY_FILE_INDEX, &index) ||
                !index.pValue || index.ulValueLen == 0)
                continue;
            files->emplace_back(keyType, *static_cast<const uint8_t *>(index.pValue));
        }
    }
}

// ReloadZone runs first even when the flag is set, so a changed counter is taken in by the same
// call. A flag alone also gives true: the records are unchanged, but the objects must be built
// from them again.
bool CBuddyStore::ReloadedZone(int zone, bool *reloadFlag)
{
    bool rebuilt = ReloadZone(zone);
    if (!rebuilt && !*reloadFlag)
        return false;
    *reloadFlag = false;
    return true;
}

// One pass over a zone's records, for containers or for everything else. *dropped is only ever
// set, never cleared, so the caller can pass one variable through both passes.
CK_RV CBuddyStore::SyncZoneObjects(int zone, bool containers, bool *dropped)
{
    CSlot::ObjectMap &cache = slot_->GetObjectMap();
    const bool isPublic = zone == 1;
    for (const auto &[offset, record] : records_[zone]) {
        CK_ULONG cls = 0;
        if (!RecordInteger(record, CKA_CLASS, &cls))
            return CKR_TEMPLATE_INCOMPLETE;
        if ((cls == CKO_CONTAINER) != containers)
            continue;
        uint16_t handle = 0;
        if (!CP11ObjBase::ReadRecordHandle(record.data(), record.size(), &handle))
            continue;
        const CBuddyPath path(static_cast<uint16_t>(offset), static_cast<uint16_t>(record.size()), zone);
        auto cached = cache.find(handle);
        CK_ULONG cachedClass = 0;
        // With handle and class unchanged, the record is loaded into the existing object, so
        // holders of its shared pointer see the new values.
        if (cached != cache.end() && ObjectClass(*cached->second, &cachedClass) && cachedClass == cls) {
            const CK_RV rv = cached->second->Load(isPublic, record.data(), record.size());
            if (rv == CKR_OK) {
                cached->second->RefreshFlags();
                paths_[handle] = path;
                continue;
            }
            if (!IsDroppable(rv))
                return rv;
            if (!containers)
                *dropped = true;
            cache.erase(cached);
            paths_.erase(handle);
            continue;
        }
        // The handle now belongs to an object of another class. The old entry must go first, or
        // the emplace below would find the handle taken.
        if (cached != cache.end()) {
            cache.erase(cached);
            paths_.erase(handle);
        }
        std::shared_ptr<CP11ObjBase> object;
        CK_RV rv = MakeObject(record, cls, slot_->GetSlotId(), &object);
        if (rv != CKR_OK)
            return rv;
        if (!object)
            continue;
        rv = object->InitDefaultAttributes();
        if (rv == CKR_OK)
            rv = object->Load(isPublic, record.data(), record.size());
        if (rv != CKR_OK) {
            if (!containers && !IsDroppable(rv))
                return rv;
            if (!containers)
                *dropped = true;
            continue;
        }
        object->RefreshFlags();
        // The object's own handle, set by the load, becomes the key. Zero, or a handle another
        // entry already holds, ends the pass with an error instead of replacing that entry.
        if (object->GetHandle() == 0)
            return CKR_GENERAL_ERROR;
        if (!cache.emplace(object->GetHandle(), object).second)
            return CKR_GENERAL_ERROR;
        paths_[object->GetHandle()] = path;
    }
    return CKR_OK;
}

// Works in a fixed order: make sure the areas are loaded, reload the changed zones, remove cached
// objects whose records are gone, then load the remaining records into the cache.
CK_RV CBuddyStore::SyncZones()
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot_)
        return CKR_GENERAL_ERROR;
    // An area not loaded (never read, or its read failed) is read again.
    if (!Loaded(0) || !Loaded(1)) {
        CK_RV rv = AttachPublic(true);
        if (rv != CKR_OK)
            return rv;
        // AttachPublic has already set seen_ to the current counters, so ReloadZone would report
        // no change below. The flags carry the news that the objects need rebuilding.
        reloadPublic_ = reloadPrivate_ = true;
    }
    // The index goes before the zones: its reload sets damaged_, and a zone reload takes no
    // records from a damaged index.
    ReloadZone(0);
    if (!IsInitialized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (slot_->IsUserLoggedIn() && areas_[2].IsOpen() && !Loaded(2)) {
        CK_RV rv = AttachPrivate();
        if (rv != CKR_OK)
            return rv;
        reloadPrivate_ = true;
    }

    bool reloaded[3] = {};
    std::set<CK_OBJECT_HANDLE> handles[3];
    reloaded[1] = ReloadedZone(1, &reloadPublic_);
    const bool privateVisible = slot_->IsUserLoggedIn() && areas_[2].IsOpen();
    if (privateVisible)
        reloaded[2] = ReloadedZone(2, &reloadPrivate_);
    // After a logout no private object stays in the cache; the mark stays
    // until the next login rebuilds them.
    else if (reloadPrivate_)
        reloaded[2] = true;
    // When the private zone is not visible, handles[2] stays empty, so with reloaded[2] set the
    // sweep below removes every private token object.
    for (int zone = 1; zone <= 2; ++zone) {
        if (!reloaded[zone] || (zone == 2 && !privateVisible))
            continue;
        for (const auto &[offset, record] : records_[zone]) {
            uint16_t handle = 0;
            if (CP11ObjBase::ReadRecordHandle(record.data(), record.size(), &handle))
                handles[zone].insert(handle);
        }
    }
    CSlot::ObjectMap &cache = slot_->GetObjectMap();
    // Session objects and objects of zones not reloaded stay. If the public records hold handles 3
    // and 5 and the cache has public token objects 3, 4 and 5, only 4 goes.
    for (auto it = cache.begin(); it != cache.end();) {
        const CP11ObjBase &object = *it->second;
        const int zone = object.IsPrivate() ? 2 : 1;
        if (object.IsTokenObject() && reloaded[zone] && !handles[zone].count(it->first)) {
            // The path goes first, because erasing the cache entry invalidates the iterator that
            // supplies the handle.
            paths_.erase(it->first);
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
    for (int zone = 1; zone <= 2; ++zone) {
        if (!reloaded[zone] || (zone == 2 && !privateVisible))
            continue;
        bool dropped = false;
        // Containers go in first; the zone's other objects are loaded only if that pass succeeds.
        CK_RV rv = SyncZoneObjects(zone, true, &dropped);
        if (rv == CKR_OK)
            rv = SyncZoneObjects(zone, false, &dropped);
        // A dropped object is tried again on the next refresh.
        if (rv == CKR_OK && dropped)
            (zone == 1 ? reloadPublic_ : reloadPrivate_) = true;
        // ReloadedZone has already cleared the flags. If zone 1 fails with both zones reloaded,
        // zone 2 was not loaded either, so both are marked.
        if (rv != CKR_OK) {
            // The counters no longer show these zones as changed: the next
            // refresh tries them again rather than answer with records left out.
            for (int left = zone; left <= 2; ++left)
                if (reloaded[left])
                    (left == 1 ? reloadPublic_ : reloadPrivate_) = true;
            return rv;
        }
    }
    return CKR_OK;
}

