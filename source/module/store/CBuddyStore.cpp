/*
 * Stores token objects as records in a public and a private zone, listed by an index of a header
 * and two directories; shared memory areas mirror the token, 0 the index, 1 and 2 the zones. A
 * change is staged in this process first: BeginChange copies the index and snapshots zones and
 * paths, and AllocObject and FreeObject edit the copies. Commit writes records, then the index, to
 * the token, and PublishStaged copies them to the shared areas; Rollback returns to the snapshots.
 * Locks are taken in the order slot, index, zone.
 */
#include "store/CBuddyStore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <typeinfo>
#include <vector>

#include "core/ByteHelpers.h"
#include "core/ModuleConfig.h"
#include "drivers/CTokenBase.h"
#include "drivers/PinInfo.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventNotifier.h"

using namespace store_index;

namespace {

// Handles fit in 16 bits and split by privacy: 1 to 0x8000 public, 0x8001 to 0xFFFF private. 0
// stands for no handle yet.
constexpr CK_OBJECT_HANDLE kPublicFirst = 1;
constexpr CK_OBJECT_HANDLE kPublicLast = 0x8000;
constexpr CK_OBJECT_HANDLE kPrivateFirst = 0x8001;
constexpr CK_OBJECT_HANDLE kPrivateLast = 0xFFFF;
constexpr CK_FLAGS kHeaderPinChangeBits = 0x00800000 | 0x00080000;
// Every model's card gives random bytes (C_GenerateRandom asks the token).
constexpr CK_FLAGS kAlwaysSet = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

// First 4 bytes of an integer attribute, little-endian; false when shorter.
bool ReadClass(const CP11ObjBase &object, CK_ATTRIBUTE_TYPE type, CK_ULONG *out)
{
    const CP11ObjAttr *attr = object.GetAttr(type);
    // On failure out keeps its value, which is why callers set their class to 0 before the call.
    if (!attr || attr->GetValueLen() < 4 || !attr->GetValue())
        return false;
    *out = Le32(attr->GetValue());
    return true;
}

// The three parts of the index image, in the order they are written.
struct IndexPart {
    bool changed;
    size_t offset, size;
};
std::array<IndexPart, 3> IndexParts(bool header, bool publicDir, bool privateDir)
{
    return {{{header, 0, kHeaderSize},
             {publicDir, kPublicDirOffset, kPublicDirSize},
             {privateDir, kPrivateDirOffset, kPrivateDirSize}}};
}

std::string NameOf(const CP11ObjBase &object)
{
    const CP11ObjAttr *attr = object.GetAttr(CKA_CONTAINER_NAME);
    if (!attr || !attr->GetValue() || attr->GetValueLen() == 0)
        return {};
    const char *text = reinterpret_cast<const char *>(attr->GetValue());
    // The value may lack a terminator, so the length bounds the scan; one inside it ends the name
    // early.
    return std::string(text, strnlen(text, attr->GetValueLen()));
}

} // namespace

CBuddyStore::CBuddyStore(CTokenBase *driver, CSlot *slot, bool firstProcess)
    : CStoreBase(driver, slot), firstProcess_(firstProcess)
{
}

CBuddyStore::~CBuddyStore() = default;

const CBuddyPath *CBuddyStore::GetPath(CK_OBJECT_HANDLE handle) const
{
    // A handle without a stored record gives null. The pointer refers to the store's own entry, so
    // it must not be kept across changes to paths_.
    auto it = paths_.find(handle);
    return it == paths_.end() ? nullptr : &it->second;
}

CK_RV CBuddyStore::AssignHandle(CP11ObjBase *object)
{
    if (!object || !slot_)
        return CKR_ARGUMENTS_BAD;
    if (object->GetHandle() != 0)
        return CKR_OK;
    const bool isPrivate = object->IsPrivate();
    const CK_OBJECT_HANDLE first = isPrivate ? kPrivateFirst : kPublicFirst;
    const CK_OBJECT_HANDLE last = isPrivate ? kPrivateLast : kPublicLast;
    const CSlot::ObjectMap &cache = slot_->GetObjectMap();
    std::set<CK_OBJECT_HANDLE> used;
    for (auto it = cache.lower_bound(first); it != cache.end() && it->first <= last; ++it)
        used.insert(it->first);
    // The records of the shared copy keep their handles too, those of the
    // classes this process passes over (and so does not cache) included.
    const int zone = isPrivate ? 2 : 1;
    if (areas_[0].IsOpen() && areas_[zone].IsOpen() && areas_[0].Lock() == kServiceOk) {
        ShareMemoryLockHolder indexHolder(&areas_[0]);
        const uint8_t *dir = Directory(zone);
        if (dir && areas_[zone].Lock() == kServiceOk) {
            ShareMemoryLockHolder zoneHolder(&areas_[zone]);
            for (size_t i = 0; i < DirEntries(zone); ++i) {
                const DirEntry e = ReadEntry(dir, i);
                uint16_t recorded = 0;
                // An entry that is empty, runs past the area or carries a handle of the other
                // range is passed over. The sum is made in 64 bits so that offset and length
                // cannot wrap.
                if (e.length != 0 && static_cast<uint64_t>(e.offset) + e.length <= areas_[zone].GetSize() &&
                    CP11ObjBase::ReadRecordHandle(areas_[zone].GetData() + e.offset, e.length, &recorded) &&
                    recorded >= first && recorded <= last)
                    used.insert(recorded);
            }
        }
    }
    CK_OBJECT_HANDLE handle = first;
    // One above the highest used handle is taken while there is room, so a freed handle below it
    // is not given out at once: 1, 2 and 5 in use give 6. Once the last handle of the range is in
    // use, the first gap is searched from the bottom: 1, 2, 5 and 0x8000 give 3. With no gap
    // handle stays 0 and the call fails.
    if (!used.empty()) {
        const CK_OBJECT_HANDLE highest = *used.rbegin();
        if (highest < last) {
            handle = highest + 1;
        } else {
            handle = 0;
            CK_OBJECT_HANDLE expected = first;
            for (auto it = used.begin(); it != used.end() && *it == expected; ++it)
                ++expected;
            if (expected <= last)
                handle = expected;
        }
    }
    if (handle == 0)
        return CKR_GENERAL_ERROR;
    return object->SetHandle(handle);
}

CK_RV CBuddyStore::Load() { return AttachPublic(false); }

CK_RV CBuddyStore::LoadPrivateObjects(bool publicOnly) { return publicOnly ? AttachPublic(false) : AttachPrivate(); }

CK_RV CBuddyStore::Logout()
{
    reloadPrivate_ = true;
    return CKR_OK;
}

// Places a record in the staged copy only; the token and the shared area see it at Commit. A
// failure after BeginChange leaves the change open, so the caller must roll back or restore what
// it saved.
CK_RV CBuddyStore::AllocObject(int zone, const uint8_t *bytes, CK_ULONG length, uint16_t *offset)
{
    if (!areas_[zone].IsOpen())
        return zone == 2 ? CKR_USER_NOT_LOGGED_IN : CKR_TOKEN_NOT_RECOGNIZED;
    if (!Loaded(zone))
        return CKR_DEVICE_ERROR;
    // Checked as CK_ULONG, before the length is narrowed to 32 bits for the allocator.
    if (length > kMaxZoneSize)
        return CKR_DEVICE_MEMORY;
    CK_RV rv = BeginChange();
    if (rv != CKR_OK)
        return rv;
    if (damaged_ || areas_[zone].GetSize() < zones_[zone].Size())
        return CKR_GENERAL_ERROR;
    rv = zones_[zone].Allocate(static_cast<uint32_t>(length), stagedIndex_ + DirOffset(zone), DirEntries(zone),
                               offset);
    if (rv != CKR_OK)
        return rv;
    // Keyed by offset, so WriteStaged meets the records in ascending order and can join
    // neighbours.
    staged_[zone][*offset].assign(bytes, bytes + length);
    dirChanged_[zone] = true;
    return CKR_OK;
}

CK_RV CBuddyStore::FreeObject(int zone, uint16_t offset)
{
    if (!areas_[0].IsOpen() || !areas_[zone].IsOpen())
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = BeginChange();
    if (rv != CKR_OK)
        return rv;
    // The room is released in the staged directory, so other processes go on seeing the record
    // until the commit.
    rv = zones_[zone].Release(offset, stagedIndex_ + DirOffset(zone), DirEntries(zone));
    if (rv != CKR_OK)
        return rv;
    // A record placed since the last commit goes with its room.
    staged_[zone].erase(offset);
    dirChanged_[zone] = true;
    return CKR_OK;
}

CK_RV CBuddyStore::BeginChange()
{
    // A change already open is joined: its index copy and snapshots stay those of its first step,
    // and one Rollback undoes the whole.
    if (staging_)
        return CKR_OK;
    if (!Loaded(0))
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder indexHolder(&areas_[0]);
    // Another process's commit since this one last looked: its directory.
    ReloadZone(0);
    const uint8_t *image = IndexImage();
    if (!image || damaged_)
        return CKR_GENERAL_ERROR;
    std::memcpy(stagedIndex_, image, kIndexSize);
    // The lock taken here ends with this call, so another process may commit before this one does.
    // CommitLocked compares this counter to find that out.
    stagedFrom_ = GetCounter(0);
    // Snapshots for Rollback, taken after the reload so that they match the index just copied.
    for (int zone = 0; zone < 3; ++zone)
        committedZones_[zone] = zones_[zone];
    committedPaths_ = paths_;
    staging_ = true;
    return CKR_OK;
}

void CBuddyStore::Rollback()
{
    // Without an open change this is a no-op, so an error path may call it after Commit has
    // already rolled back.
    if (!staging_)
        return;
    for (int zone = 0; zone < 3; ++zone) {
        zones_[zone] = committedZones_[zone];
        staged_[zone].clear();
    }
    // stagedIndex_ needs no undoing, since the next BeginChange copies the index over it.
    paths_ = std::move(committedPaths_);
    committedPaths_.clear();
    headerChanged_ = false;
    dirChanged_[1] = dirChanged_[2] = false;
    staging_ = false;
}

CK_RV CBuddyStore::StoreObject(CP11ObjBase *object)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    const uint8_t *bytes = nullptr;
    CK_ULONG length = 0;
    if (!object->Serialise(&bytes, &length, 0) || !bytes)
        return CKR_GENERAL_ERROR;
    uint16_t offset = 0;
    const int zone = ZoneOf(*object);
    CK_RV rv = AllocObject(zone, bytes, length, &offset);
    if (rv != CKR_OK)
        return rv;
    // The path is keyed by handle, so the object must have its handle before it is stored.
    // Rollback takes the entry out again with the snapshot of paths_.
    paths_[object->GetHandle()] = CBuddyPath(offset, static_cast<uint16_t>(length), zone);
    return CKR_OK;
}

CK_RV CBuddyStore::AssignContainerName(CP11ObjBase *object)
{
    // Only the exact RSA key classes and certificates are named here.
    if (object && (typeid(*object) == typeid(CP11Obj_RSAPubKey) || typeid(*object) == typeid(CP11Obj_RSAPrvKey)))
        return static_cast<CP11AsymKeyObj *>(object)->MakeContainerName();
    if (auto *cert = dynamic_cast<CP11Obj_Cert *>(object))
        return cert->MakeContainerName();
    return CKR_OK;
}

CK_RV CBuddyStore::LinkIntoContainer(CP11ObjBase *object, ContainerLink *link)
{
    *link = {};
    // The name is what groups keys and certificates into a container, so an object without one
    // cannot be linked.
    const CP11ObjAttr *nameAttr = object->GetAttr(CKA_CONTAINER_NAME);
    if (!nameAttr || nameAttr->GetValueLen() == 0 || !nameAttr->GetValue())
        return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG cls = 0;
    ReadClass(*object, CKA_CLASS, &cls);
    const auto *key = dynamic_cast<const CP11AsymKeyObj *>(object);
    // Member positions count from 1, and 0 means that no key spec names one; the class then
    // decides, 1 for a public key and 2 otherwise.
    int position = key ? static_cast<int>(key->GetKeySpec()) : 0;
    if (position == 0)
        position = cls == CKO_PUBLIC_KEY ? 1 : 2;
    if (cls == CKO_CERTIFICATE) {
        auto *cert = dynamic_cast<CP11Obj_Cert *>(object);
        // A certificate goes by the result of MatchKeyPair, and to position 3 when that gives 0.
        position = cert ? static_cast<int>(cert->MatchKeyPair()) : 0;
        if (position == 0)
            position = 3;
    }
    const std::string name = NameOf(*object);
    if (auto *existing = dynamic_cast<CP11Obj_Container *>(slot_->FindContainerNoCase(name.c_str()))) {
        // The old member is kept in the link, since UndoLink must put it back and not just clear
        // the position.
        const CK_OBJECT_HANDLE previous = existing->GetMember(position);
        CK_RV rv = existing->SetMember(position, object->GetHandle());
        if (rv == CKR_OK)
            *link = {existing, false, position, previous};
        return rv;
    }
    auto container = std::make_shared<CP11Obj_Container>(object->GetSlotId());
    CK_RV rv = container->InitDefaultAttributes();
    uint8_t members[CP11Obj_Container::kMemberListLength] = {};
    // Each member takes four bytes from position 1 on: position 2 fills bytes 4 to 7, and the
    // others stay 0 for empty.
    PutLe32(members + 4 * (position - 1), static_cast<uint32_t>(object->GetHandle()));
    if (rv == CKR_OK)
        rv = container->SetAttributeValue(CKA_VALUE, members, sizeof members);
    if (rv == CKR_OK)
        rv = container->SetAttributeValue(CKA_CONTAINER_NAME, nameAttr->GetValue(), nameAttr->GetValueLen());
    if (rv != CKR_OK)
        return rv;
    container->RefreshFlags();
    // The container needs its handle before StoreObject, which files the path under it.
    if (AssignHandle(container.get()) != CKR_OK ||
        !slot_->GetObjectMap().emplace(container->GetHandle(), container).second)
        return CKR_GENERAL_ERROR;
    *link = {container.get(), true, position, 0};
    // The link is filled in before this call, so that if the record finds no room UndoLink still
    // removes the container from the cache.
    return StoreObject(container.get());
}

void CBuddyStore::UndoLink(const ContainerLink &link)
{
    if (!link.container)
        return;
    // A container made for this object leaves the cache; one that was there before gets its old
    // member back. Only memory is touched, as the staged records go with Rollback.
    if (link.created)
        slot_->GetObjectMap().erase(link.container->GetHandle());
    else
        link.container->SetMember(link.position, link.previous);
}

// Order matters: the name is made first because the link looks the container up by it, and the
// container is written again last, when its member list holds the new handle.
CK_RV CBuddyStore::StageTokenObject(CP11ObjBase *object, ContainerLink *link)
{
    *link = {};
    CK_RV rv = AssignContainerName(object);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG cls = 0;
    ReadClass(*object, CKA_CLASS, &cls);
    if (cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
        rv = LinkIntoContainer(object, link);
        if (rv != CKR_OK)
            return rv;
    }
    rv = StoreObject(object);
    if (rv != CKR_OK) {
        SlotEventNotifier failed(slot_->GetSlotId(), kEventCreateObjectFailed, static_cast<uint32_t>(cls));
        return rv;
    }
    return link->container ? UpdateTokenObject(link->container) : CKR_OK;
}

CK_RV CBuddyStore::CreateTokenObjects(CP11ObjBase *const *objects, size_t count)
{
    if (!slot_)
        return CKR_ARGUMENTS_BAD;
    for (size_t i = 0; i < count; ++i)
        if (!objects[i])
            return CKR_ARGUMENTS_BAD;
    if (count == 0)
        return CKR_OK;
    // Every object is staged first and the lot goes to the token in one
    // commit, whose index write makes all of them appear at once: a pull or
    // a stop at any write leaves all of them or none.
    std::vector<ContainerLink> links(count);
    auto fail = [&](CK_RV error) {
        Rollback();
        // Undone from the last to the first: a later link may have put its member into a container
        // that an earlier one created, and must reset it while that container still exists. Links
        // never filled in are skipped by UndoLink.
        for (size_t i = count; i-- > 0;)
            UndoLink(links[i]);
        return error;
    };
    for (size_t i = 0; i < count; ++i) {
        CK_RV rv = StageTokenObject(objects[i], &links[i]);
        if (rv != CKR_OK)
            return fail(rv);
    }
    // The begin and end events carry the class of the last object; for a key pair stored whole
    // that is the private key.
    CK_ULONG cls = 0;
    ReadClass(*objects[count - 1], CKA_CLASS, &cls);
    const uint32_t parameter = static_cast<uint32_t>(cls);
    {
        // Declared before the notifier, whose destructor reads it: the end event is sent when this
        // block is left, also by the return below.
        CK_RV commit = CKR_OK;
        SlotEventNotifier writing(slot_->GetSlotId(), kEventCreateObjectBegin, parameter, &commit,
                                  kEventCreateObjectDone, parameter, kEventCreateObjectFailed, parameter);
        commit = Commit();
        if (commit != CKR_OK)
            return fail(commit);
    }
    for (size_t i = 0; i < count; ++i)
        SlotEventNotifier stored(slot_->GetSlotId(), kEventObjectStored, static_cast<uint32_t>(objects[i]->GetHandle()));
    return CKR_OK;
}

CK_RV CBuddyStore::CreateTokenObject(CP11ObjBase *object) { return CreateTokenObjects(&object, 1); }

CK_RV CBuddyStore::CreateKeyPairObjects(CP11ObjBase *publicKey, CP11ObjBase *privateKey)
{
    // A public token key with a session private key is stored alone, as
    // is a private token key with a session public key.
    CP11ObjBase *keys[2];
    size_t count = 0;
    // The public key goes first. Null and session keys are left out, and with neither left the
    // call succeeds without a write.
    for (CP11ObjBase *key : {publicKey, privateKey})
        if (key && key->IsTokenObject())
            keys[count++] = key;
    return CreateTokenObjects(keys, count);
}

// Frees the object's record and takes it out of its container in one commit. The object's own
// cache entry is not removed here, unlike that of a container that goes with it.
CK_RV CBuddyStore::DestroyTokenObject(CP11ObjBase *object)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!object || !slot_)
        return CKR_ARGUMENTS_BAD;
    CSlot::ObjectMap &cache = slot_->GetObjectMap();
    const CK_OBJECT_HANDLE handle = object->GetHandle();
    if (cache.find(handle) == cache.end())
        return CKR_OBJECT_HANDLE_INVALID;
    auto path = paths_.find(handle);
    if (path == paths_.end())
        return CKR_GENERAL_ERROR;
    CK_RV rv = FreeObject(path->second.GetZone(), path->second.GetOffset());
    if (rv != CKR_OK) {
        Rollback();
        return rv;
    }
    paths_.erase(path);
    // The container that lists the object: its member cleared, and the
    // container itself dropped with its last member once the commit is on
    // the token.
    CP11Obj_Container *container = nullptr;
    int position = 0;
    CK_OBJECT_HANDLE dropped = 0;
    auto *candidate = dynamic_cast<CP11Obj_Container *>(slot_->FindContainer(handle));
    position = candidate ? candidate->FindMember(handle) : 0;
    // Position 0 means no container lists the object, and the record is then freed alone.
    if (position != 0 && candidate->SetMember(position, 0) == CKR_OK) {
        container = candidate;
        // A container that loses its last member goes without a new copy
        // first: in a full zone that copy would find no room, and the
        // container would stay on the token listing the object.
        if (container->HasMembers() && UpdateTokenObject(container) != CKR_OK) {
            // A failed member update leaves the container as it was.
            container->SetMember(position, handle);
            container = nullptr;
        } else if (!container->HasMembers()) {
            const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
            auto containerPath = paths_.find(containerHandle);
            if (containerPath != paths_.end()) {
                rv = FreeObject(containerPath->second.GetZone(), containerPath->second.GetOffset());
                if (rv != CKR_OK) {
                    Rollback();
                    // Rollback restores records and paths but not the member list in memory, so
                    // that is put back by hand here and after a failed commit.
                    container->SetMember(position, handle);
                    return rv;
                }
                paths_.erase(containerPath);
            }
            dropped = containerHandle;
        }
    }
    rv = Commit();
    if (rv != CKR_OK) {
        if (container)
            container->SetMember(position, handle);
        return rv;
    }
    if (dropped)
        cache.erase(dropped);
    return CKR_OK;
}

// Stores one object as it stands, with no container name made and no link into a container.
CK_RV CBuddyStore::StoreAndCommit(CP11ObjBase *object)
{
    if (!object || !slot_)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = StoreObject(object);
    // Commit rolls back its own failures; a failed StoreObject is rolled back here.
    if (rv == CKR_OK)
        rv = Commit();
    else
        Rollback();
    if (rv == CKR_OK)
        SlotEventNotifier stored(slot_->GetSlotId(), kEventObjectStored, static_cast<uint32_t>(object->GetHandle()));
    return rv;
}

CK_RV CBuddyStore::DestroyContainer(const char *name)
{
    if (!name || !slot_)
        return CKR_ARGUMENTS_BAD;
    CSlot::ObjectMap &cache = slot_->GetObjectMap();
    CP11ObjBase *named = slot_->FindContainerNoCase(name);
    if (!named)
        return CKR_OK;
    std::shared_ptr<CP11ObjBase> found = slot_->FindObject(named->GetHandle());
    if (!found)
        return CKR_OBJECT_HANDLE_INVALID;
    auto *container = static_cast<CP11Obj_Container *>(found.get());
    // The records are given back first; the objects leave the cache only
    // once the commit is on the token.
    std::vector<CK_OBJECT_HANDLE> members;
    for (int position = 1; position <= CP11Obj_Container::kPositions; ++position) {
        CK_OBJECT_HANDLE member = container->GetMember(position);
        auto it = member ? cache.find(member) : cache.end();
        if (it == cache.end())
            continue;
        auto path = paths_.find(member);
        // A member that is no token object, or has no path, stops the whole destruction; the
        // records freed so far come back with Rollback.
        if (!it->second->IsTokenObject() || path == paths_.end()) {
            Rollback();
            return CKR_GENERAL_ERROR;
        }
        CK_RV rv = FreeObject(path->second.GetZone(), path->second.GetOffset());
        if (rv != CKR_OK) {
            Rollback();
            return rv;
        }
        paths_.erase(path);
        members.push_back(member);
    }
    const CK_OBJECT_HANDLE handle = container->GetHandle();
    auto path = paths_.find(handle);
    if (path == paths_.end()) {
        Rollback();
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = FreeObject(path->second.GetZone(), path->second.GetOffset());
    if (rv != CKR_OK) {
        Rollback();
        return rv;
    }
    paths_.erase(path);
    rv = Commit();
    if (rv != CKR_OK)
        return rv;
    // Events follow the commit, members before the container, and each object leaves the cache
    // before its event is sent.
    for (CK_OBJECT_HANDLE member : members) {
        cache.erase(member);
        SlotEventNotifier destroyed(slot_->GetSlotId(), kEventObjectDestroyed, static_cast<uint32_t>(member));
    }
    cache.erase(handle);
    SlotEventNotifier destroyed(slot_->GetSlotId(), kEventObjectDestroyed, static_cast<uint32_t>(handle));
    return CKR_OK;
}

// Replaces a stored record by freeing the old one and placing the new one, possibly at another
// offset; the caller commits.
CK_RV CBuddyStore::UpdateTokenObject(CP11ObjBase *object)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!object)
        return CKR_ARGUMENTS_BAD;
    const uint8_t *bytes = nullptr;
    CK_ULONG length = 0;
    if (!object->Serialise(&bytes, &length, 0) || !bytes)
        return CKR_GENERAL_ERROR;
    auto path = paths_.find(object->GetHandle());
    if (path == paths_.end())
        return CKR_GENERAL_ERROR;
    // A record stays in the zone it was stored in: the object's privacy
    // changed since cannot move it, and freeing at its offset in the other
    // zone would free another object's record.
    const int zone = path->second.GetZone();
    if (ZoneOf(*object) != zone)
        return CKR_ATTRIBUTE_READ_ONLY;
    // Tells whether this call opens the change. If so a failure rolls everything back; if not, the
    // saved zone, directory, records and flag are restored and the caller's earlier steps stand.
    const bool opened = !staging_;
    CK_RV rv = BeginChange();
    if (rv != CKR_OK)
        return rv;
    // What this call changes, so that a failure inside a larger change
    // undoes this call alone; the old record stays where it is.
    uint8_t *dir = stagedIndex_ + DirOffset(zone);
    const StoreZone zoneBefore = zones_[zone];
    const std::vector<uint8_t> dirBefore(dir, dir + DirSize(zone));
    const std::map<uint32_t, SecureBytes> stagedBefore = staged_[zone];
    const bool changedBefore = dirChanged_[zone];
    uint16_t offset = 0;
    rv = FreeObject(zone, path->second.GetOffset());
    if (rv == CKR_OK)
        rv = AllocObject(zone, bytes, length, &offset);
    if (rv != CKR_OK) {
        if (opened) {
            Rollback();
        } else {
            zones_[zone] = zoneBefore;
            std::copy(dirBefore.begin(), dirBefore.end(), dir);
            staged_[zone] = stagedBefore;
            dirChanged_[zone] = changedBefore;
        }
        return rv;
    }
    path->second = CBuddyPath(offset, static_cast<uint16_t>(length), zone);
    return CKR_OK;
}

// Takes the slot lock before the index lock; SetHeaderField already holds both and so calls
// CommitLocked directly. Every failure rolls back, so a caller has only its own objects to put
// right.
CK_RV CBuddyStore::Commit()
{
    if (!driver_) {
        Rollback();
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!staging_)
        return CKR_OK;
    CK_RV rv = slot_ ? slot_->Lock() : CKR_OK;
    if (rv != CKR_OK) {
        Rollback();
        return rv;
    }
    SlotLockHolder slotHolder(slot_);
    return CommitLocked();
}

CK_RV CBuddyStore::CommitLocked()
{
    if (!staging_)
        return CKR_OK;
    // The index lock for the whole commit, and the zone locks, before the
    // first write: the shared copies follow the token without a gap.
    if (areas_[0].Lock() != kServiceOk) {
        Rollback();
        return CKR_CANT_LOCK;
    }
    ShareMemoryLockHolder indexHolder(&areas_[0]);
    bool zoneLocked[3] = {};
    // Releases on any return just the zone locks that were taken. It is declared after indexHolder
    // and so runs first, which lets go of the zones before the index.
    struct ZoneLocks {
        CShareMemory *areas;
        bool *locked;
        ~ZoneLocks()
        {
            for (int zone = 1; zone <= 2; ++zone)
                if (locked[zone])
                    areas[zone].Unlock();
        }
    } zoneLocks{areas_, zoneLocked};
    for (int zone = 1; zone <= 2; ++zone) {
        if (staged_[zone].empty() && !dirChanged_[zone])
            continue;
        if (areas_[zone].Lock() != kServiceOk) {
            Rollback();
            return CKR_CANT_LOCK;
        }
        zoneLocked[zone] = true;
    }
    // Staged over an index another process has changed since: the caller
    // let go of the slot between the change and its commit.
    if (GetCounter(0) != stagedFrom_) {
        Rollback();
        return CKR_FUNCTION_FAILED;
    }
    // The areas written are marked until the commit is through (see
    // kCommitting); the publication below clears the marks.
    const bool touched[3] = {headerChanged_ || dirChanged_[1] || dirChanged_[2], zoneLocked[1], zoneLocked[2]};
    uint32_t before[3] = {};
    for (int zone = 0; zone < 3; ++zone) {
        if (!touched[zone])
            continue;
        before[zone] = GetCounter(zone);
        areas_[zone].SetChangeCounter(before[zone] | kCommitting);
    }
    bool indexUncertain = false;
    CK_RV rv = WriteStaged(&indexUncertain);
    if (rv != CKR_OK) {
        // With the token's index unknown the marks stay: the next attach
        // reads the areas again from the token.
        for (int zone = 0; zone < 3 && !indexUncertain; ++zone)
            if (touched[zone])
                areas_[zone].SetChangeCounter(before[zone]);
        Rollback();
        return rv;
    }
    PublishStaged();
    return CKR_OK;
}

// Records go before the index: until the index is written no directory lists them, so a stop in
// between leaves the old contents in force.
CK_RV CBuddyStore::WriteStaged(bool *indexUncertain)
{
    for (int zone = 1; zone <= 2; ++zone) {
        if (staged_[zone].empty())
            continue;
        // PublishStaged copies into this area without asking again, so the size is checked before
        // anything of the zone is written.
        if (!areas_[zone].IsOpen() || areas_[zone].GetSize() < zones_[zone].Size())
            return CKR_GENERAL_ERROR;
        const uint16_t file = driver_->ZoneToFileId(zone);
        CK_RV rv = driver_->SelectFile(file);
        if (rv != CKR_OK)
            return rv;
        // Records that touch are written in one piece, in ascending order.
        auto it = staged_[zone].begin();
        while (it != staged_[zone].end()) {
            const uint32_t offset = it->first;
            SecureBytes run;
            // The first pass holds because run is empty. Records at 100 (20 bytes), 120 (30 bytes)
            // and 200 give two writes: 50 bytes at 100, then the one at 200.
            for (; it != staged_[zone].end() && it->first == offset + run.size(); ++it)
                run.insert(run.end(), it->second.begin(), it->second.end());
            rv = driver_->UpdateBinary(file, offset, run.data(), run.size());
            if (rv != CKR_OK)
                return rv;
        }
    }
    if (!headerChanged_ && !dirChanged_[1] && !dirChanged_[2])
        return CKR_OK;
    if (!IndexImage())
        return CKR_TOKEN_NOT_RECOGNIZED;
    const uint16_t file = driver_->ZoneToFileId(0);
    CK_RV rv = driver_->SelectFile(file);
    if (rv != CKR_OK)
        return rv;
    // The changed parts in one write, so that a token that takes the index
    // in one command holds the old index or the new one, never a mix of the
    // two: a mix lists a container whose member is not there, or keeps a
    // member whose container has gone.
    size_t begin = kIndexSize, end = 0;
    for (const IndexPart &part : IndexParts(headerChanged_, dirChanged_[1], dirChanged_[2])) {
        if (!part.changed)
            continue;
        // The span runs from the lowest changed byte to the end of the highest changed part. A
        // part in between goes along; its staged bytes are the committed ones, as BeginChange
        // copied them.
        begin = std::min(begin, part.offset);
        end = std::max(end, part.offset + part.size);
    }
    rv = driver_->UpdateBinary(file, begin, stagedIndex_ + begin, end - begin);
    // The caller's flag is set only when the old index could not be put back either.
    if (rv != CKR_OK)
        *indexUncertain = !RestoreIndexRange(file, begin, end - begin);
    return rv;
}

bool CBuddyStore::RestoreIndexRange(uint16_t file, size_t offset, size_t size)
{
    // Best effort: the failed write may have reached the card (only its
    // answer was lost) or part of it may have; the committed image goes
    // back over the whole range, so that the token's index stays the one
    // the shared copy gives.
    return driver_->UpdateBinary(file, offset, IndexImage() + offset, size) == CKR_OK;
}

void CBuddyStore::PublishStaged()
{
    // A zone's records are its directory and its data: either change makes
    // other processes read the zone again.
    for (int zone = 1; zone <= 2; ++zone) {
        if (staged_[zone].empty() && !dirChanged_[zone])
            continue;
        for (const auto &[offset, bytes] : staged_[zone])
            std::memcpy(areas_[zone].GetData() + offset, bytes.data(), bytes.size());
        staged_[zone].clear();
        BumpCounter(zone);
    }
    uint8_t *image = IndexImage();
    // header_ is this process's own copy, read by BuildTokenInfo and the getters without a lock on
    // the area.
    if (headerChanged_)
        std::memcpy(header_, stagedIndex_, kHeaderSize);
    bool indexChanged = false;
    for (const IndexPart &part : IndexParts(headerChanged_, dirChanged_[1], dirChanged_[2])) {
        if (part.changed && image)
            std::memcpy(image + part.offset, stagedIndex_ + part.offset, part.size);
        indexChanged = indexChanged || part.changed;
    }
    if (indexChanged)
        BumpCounter(0);
    for (int zone = 0; zone < 3; ++zone)
        zones_[zone].Settle();
    headerChanged_ = false;
    dirChanged_[1] = dirChanged_[2] = false;
    // The change is final: with the snapshot gone and staging_ false, Rollback does nothing.
    committedPaths_.clear();
    staging_ = false;
    // Passing false leaves the driver out, so this refresh makes no PIN query.
    BuildTokenInfo(false);
}

void CBuddyStore::BuildTokenInfo(bool withPinState)
{
    std::memset(&tokenInfo_, 0, sizeof tokenInfo_);
    const CK_FLAGS headerFlags = Le32(header_ + kFlags);
    CK_FLAGS flags = 0;
    if (withPinState && driver_) {
        PinInfo pin{};
        if (driver_->GetPinInfo(&pin) == CKR_OK)
            flags = pin.TokenFlags | (headerFlags & kHeaderPinChangeBits);
    }
    flags |= headerFlags | kAlwaysSet;
    const uint32_t publicSize = Le32(header_ + kPublicSize);
    const uint32_t privateSize = Le32(header_ + kPrivateSize);
    // Zero flags are the sign for an unusable store. Otherwise kAlwaysSet keeps them above zero,
    // so GetTokenInfo can test for 0 alone.
    if (publicSize == 0 || privateSize == 0 || damaged_)
        flags = 0;
    tokenInfo_.flags = flags;
    std::memcpy(tokenInfo_.label, header_ + kLabel, kLabelSize);
    std::memcpy(tokenInfo_.model, header_ + kModel, kModelSize);
    std::memcpy(tokenInfo_.serialNumber, header_ + kSerial, kSerialSize);
    // PKCS #11 text fields are filled with blanks and have no terminator.
    std::memset(tokenInfo_.manufacturerID, ' ', sizeof tokenInfo_.manufacturerID);
    PadCopy(tokenInfo_.manufacturerID, g_ModuleConfig.TokenManufacturer, sizeof tokenInfo_.manufacturerID);
    tokenInfo_.ulMaxPinLen = Le32(header_ + kMaxPinLen);
    tokenInfo_.ulMinPinLen = Le32(header_ + kMinPinLen);
    tokenInfo_.ulTotalPublicMemory = publicSize;
    tokenInfo_.ulTotalPrivateMemory = privateSize;
    tokenInfo_.ulFreePublicMemory = zones_[1].FreeBytes();
    tokenInfo_.ulFreePrivateMemory = zones_[2].FreeBytes();
    tokenInfo_.hardwareVersion = {header_[kHardwareVersion], header_[kHardwareVersion + 1]};
    tokenInfo_.firmwareVersion = {header_[kFirmwareVersion], header_[kFirmwareVersion + 1]};
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO *info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    // Asks for the PIN state anew at each call, and leaves info untouched when the store is not
    // recognised.
    BuildTokenInfo(true);
    if (tokenInfo_.flags == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    *info = tokenInfo_;
    return CKR_OK;
}

// Patches bytes of the index header and commits at once, together with anything already staged.
// offset and length must describe a range inside the header.
CK_RV CBuddyStore::SetHeaderField(size_t offset, const uint8_t *bytes, size_t length)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!IndexImage())
        return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = slot_ ? slot_->Lock() : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder slotHolder(slot_);
    // Under the index lock from the reload to the commit: the field is
    // patched into the header as it is now, whoever changed it last.
    if (areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holder(&areas_[0]);
    rv = BeginChange();
    if (rv != CKR_OK)
        return rv;
    // With no header change pending the header is taken fresh from the shared image; a pending one
    // is kept, so that an earlier staged field is not lost.
    if (!headerChanged_)
        std::memcpy(stagedIndex_, IndexImage(), kHeaderSize);
    std::memcpy(stagedIndex_ + offset, bytes, length);
    headerChanged_ = true;
    return CommitLocked();
}

CK_RV CBuddyStore::SetLabel(const char *label)
{
    uint8_t field[kLabelSize];
    std::memset(field, ' ', sizeof field);
    // A label longer than the field is cut without a terminator, a shorter one keeps the blanks
    // behind it, and null gives a blank label.
    if (label)
        std::memcpy(field, label, strnlen(label, kLabelSize));
    return SetHeaderField(kLabel, field, sizeof field);
}

CK_RV CBuddyStore::SetTokenFlags(uint32_t flags)
{
    uint8_t field[4];
    // Replaces the whole flags word; bits to be kept must be part of the argument.
    PutLe32(field, flags);
    return SetHeaderField(kFlags, field, sizeof field);
}

// The index lock is recursive: taking it again never releases a caller's.
CK_RV CBuddyStore::SetTokenFlagsNoLock(uint32_t flags) { return SetTokenFlags(flags); }

CK_RV CBuddyStore::SetLoginCacheTimeout(uint64_t milliseconds)
{
    uint8_t field[4];
    PutLe32(field, static_cast<uint32_t>(milliseconds));
    return SetHeaderField(kLoginTimeout, field, sizeof field);
}

CK_RV CBuddyStore::GetLoginCacheTimeout(CK_ULONG *milliseconds)
{
    if (!milliseconds)
        return CKR_ARGUMENTS_BAD;
    *milliseconds = Le32(header_ + kLoginTimeout);
    return CKR_OK;
}

uint8_t CBuddyStore::GetKeyFileCount(CK_ULONG kind)
{
    if (kind == 0)
        return header_[kRsaKeyFiles];
    if (kind == 0x10009)
        return header_[kSm2KeyFiles];
    return 0;
}

CK_RV CBuddyStore::ReadRsaPublicKey(CK_ULONG keyIndex, uint8_t *modulus, uint64_t *modulusLength, uint8_t *exponent,
                                    uint64_t *exponentLength, uint64_t flag)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    // The driver checks the kind of store before the key is asked for, and its error is returned
    // unchanged. The key index is then cut to 8 bits.
    CK_RV rv = driver_->CheckStoreKind(0x20000);
    if (rv != CKR_OK)
        return rv;
    return driver_->ReadRsaPublicKey(static_cast<uint8_t>(keyIndex), modulus, modulusLength, exponent,
                                     exponentLength, static_cast<uint8_t>(flag));
}

CK_RV CBuddyStore::ImportRsaPublicKey(CK_ULONG keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                      const uint8_t *exponent, uint64_t exponentLength)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = driver_->CheckStoreKind(0x20000);
    if (rv != CKR_OK)
        return rv;
    return driver_->ImportRsaPublicKey(static_cast<uint8_t>(keyIndex), modulus, modulusLength, exponent,
                                       exponentLength);
}

void CBuddyStore::ResetCaches()
{
    // First, because a Rollback after the clearing below would bring the old zones and paths back
    // from the snapshots.
    Rollback();
    for (int zone = 0; zone < 3; ++zone) {
        records_[zone].clear();
        zones_[zone].Clear();
        readList_[zone].clear();
    }
    paths_.clear();
    if (slot_)
        slot_->Logout();
}
