#include "store/CBuddyStore.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "core/ByteHelpers.h"
#include "core/ModuleConfig.h"
#include "drivers/CTokenBase.h"
#include "drivers/PinInfo.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventNotifier.h"

using namespace store_index;

namespace {

constexpr CK_OBJECT_HANDLE kPublicFirst = 1;
constexpr CK_OBJECT_HANDLE kPublicLast = 0x8000;
constexpr CK_OBJECT_HANDLE kPrivateFirst = 0x8001;
constexpr CK_OBJECT_HANDLE kPrivateLast = 0xFFFF;
constexpr CK_FLAGS kHeaderPinChangeBits = 0x00800000 | 0x00080000;
constexpr CK_FLAGS kAlwaysSet = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

// First 4 bytes of an integer attribute, little-endian; false when shorter.
bool ReadClass(const CP11ObjBase &object, CK_ATTRIBUTE_TYPE type, CK_ULONG *out)
{
    const CP11ObjAttr *attr = object.GetAttr(type);
    if (!attr || attr->GetValueLen() < 4 || !attr->GetValue())
        return false;
    *out = Le32(attr->GetValue());
    return true;
}

std::string NameOf(const CP11ObjBase &object)
{
    const CP11ObjAttr *attr = object.GetAttr(CKA_CONTAINER_NAME);
    if (!attr || !attr->GetValue() || attr->GetValueLen() == 0)
        return {};
    const char *text = reinterpret_cast<const char *>(attr->GetValue());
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
    auto lo = cache.lower_bound(first);
    auto hi = cache.upper_bound(last);
    CK_OBJECT_HANDLE handle = first;
    if (lo != hi) {
        CK_OBJECT_HANDLE highest = std::prev(hi)->first;
        if (highest < last) {
            handle = highest + 1;
        } else {
            handle = 0;
            CK_OBJECT_HANDLE expected = first;
            for (auto it = lo; it != hi; ++it, ++expected)
                if (it->first != expected)
                    break;
            if (expected <= last && cache.find(expected) == cache.end())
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

CK_RV CBuddyStore::AllocObject(int zone, const uint8_t *bytes, CK_ULONG length, uint16_t *offset)
{
    if (!areas_[zone].IsOpen())
        return zone == 2 ? CKR_USER_NOT_LOGGED_IN : CKR_TOKEN_NOT_RECOGNIZED;
    if (areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder indexHolder(&areas_[0]);
    if (areas_[zone].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder zoneHolder(&areas_[zone]);
    uint8_t *dir = Directory(zone);
    if (!dir || damaged_ || areas_[zone].GetSize() < zones_[zone].Size())
        return CKR_GENERAL_ERROR;
    if (length > kMaxZoneSize)
        return CKR_DEVICE_MEMORY;
    CK_RV rv = zones_[zone].Allocate(static_cast<uint32_t>(length), dir, DirEntries(zone), offset);
    if (rv != CKR_OK)
        return rv;
    std::memcpy(areas_[zone].GetData() + *offset, bytes, length);
    dirChanged_[zone] = true;
    BumpCounter(0);
    BumpCounter(zone);
    return CKR_OK;
}

CK_RV CBuddyStore::FreeObject(int zone, uint16_t offset)
{
    if (!areas_[0].IsOpen() || !areas_[zone].IsOpen())
        return CKR_OBJECT_HANDLE_INVALID;
    if (areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder indexHolder(&areas_[0]);
    if (areas_[zone].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder zoneHolder(&areas_[zone]);
    uint8_t *dir = Directory(zone);
    if (!dir)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = zones_[zone].Release(offset, dir, DirEntries(zone));
    if (rv != CKR_OK)
        return rv;
    dirChanged_[zone] = true;
    BumpCounter(0);
    BumpCounter(zone);
    return CKR_OK;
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
    CK_RV rv = AllocObject(ZoneOf(*object), bytes, length, &offset);
    if (rv != CKR_OK)
        return rv;
    paths_[object->GetHandle()] = CBuddyPath(offset, static_cast<uint16_t>(length));
    return CKR_OK;
}

CK_RV CBuddyStore::AssignContainerName(CP11ObjBase *object)
{
    // Key objects name their container themselves once they exist; among
    // the classes built here only the certificate does.
    if (auto *cert = dynamic_cast<CP11Obj_Cert *>(object))
        return cert->MakeContainerName();
    return CKR_OK;
}

CK_RV CBuddyStore::LinkIntoContainer(CP11ObjBase *object, CP11ObjBase **linked)
{
    *linked = nullptr;
    const CP11ObjAttr *nameAttr = object->GetAttr(CKA_CONTAINER_NAME);
    if (!nameAttr || nameAttr->GetValueLen() == 0 || !nameAttr->GetValue())
        return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG cls = 0;
    ReadClass(*object, CKA_CLASS, &cls);
    int position = cls == CKO_PUBLIC_KEY ? 1 : 2;
    if (cls == CKO_CERTIFICATE) {
        auto *cert = dynamic_cast<CP11Obj_Cert *>(object);
        position = cert ? static_cast<int>(cert->MatchKeyPair()) : 0;
        if (position == 0)
            position = 3;
    }
    const std::string name = NameOf(*object);
    for (auto &[handle, cached] : slot_->GetObjectMap()) {
        auto *container = dynamic_cast<CP11Obj_Container *>(cached.get());
        if (!container)
            continue;
        std::string other;
        container->GetName(&other);
        if (strcasecmp(other.c_str(), name.c_str()) == 0) {
            *linked = container;
            return container->SetMember(position, object->GetHandle());
        }
    }
    auto container = std::make_shared<CP11Obj_Container>(object->GetSlotId());
    CK_RV rv = container->InitDefaultAttributes();
    uint8_t members[CP11Obj_Container::kMemberListLength] = {};
    PutLe32(members + 4 * (position - 1), static_cast<uint32_t>(object->GetHandle()));
    if (rv == CKR_OK)
        rv = container->SetAttributeValue(CKA_VALUE, members, sizeof members);
    if (rv == CKR_OK)
        rv = container->SetAttributeValue(CKA_CONTAINER_NAME, nameAttr->GetValue(), nameAttr->GetValueLen());
    if (rv != CKR_OK)
        return rv;
    container->RefreshFlags();
    if (AssignHandle(container.get()) != CKR_OK ||
        !slot_->GetObjectMap().emplace(container->GetHandle(), container).second)
        return CKR_GENERAL_ERROR;
    rv = StoreObject(container.get());
    if (rv != CKR_OK) {
        slot_->GetObjectMap().erase(container->GetHandle());
        return rv;
    }
    *linked = container.get();
    return CKR_OK;
}

CK_RV CBuddyStore::CreateTokenObject(CP11ObjBase *object)
{
    if (!object || !slot_)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = AssignContainerName(object);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG cls = 0;
    ReadClass(*object, CKA_CLASS, &cls);
    const uint32_t parameter = static_cast<uint32_t>(cls);
    const bool member = cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
    CP11ObjBase *container = nullptr;
    if (member) {
        rv = LinkIntoContainer(object, &container);
        if (rv != CKR_OK)
            return rv;
    }
    rv = StoreObject(object);
    if (rv != CKR_OK) {
        SlotEventNotifier failed(slot_->GetSlotId(), kEventCreateObjectFailed, parameter);
        return rv;
    }
    if (container) {
        rv = UpdateTokenObject(container);
        if (rv != CKR_OK)
            return rv;
    }
    {
        CK_RV commit = CKR_OK;
        SlotEventNotifier writing(slot_->GetSlotId(), kEventCreateObjectBegin, parameter, &commit,
                                  kEventCreateObjectDone, parameter, kEventCreateObjectFailed, parameter);
        commit = Commit();
        if (commit != CKR_OK)
            return commit;
    }
    SlotEventNotifier stored(slot_->GetSlotId(), kEventObjectStored, static_cast<uint32_t>(object->GetHandle()));
    return CKR_OK;
}

CK_RV CBuddyStore::CreateKeyPairObjects(CP11ObjBase *publicKey, CP11ObjBase *privateKey)
{
    bool publicStored = false;
    if (publicKey && publicKey->IsTokenObject()) {
        CK_RV rv = CreateTokenObject(publicKey);
        if (rv != CKR_OK)
            return rv;
        publicStored = true;
    }
    if (!privateKey || !privateKey->IsTokenObject())
        return CKR_OK;
    CK_RV rv = CreateTokenObject(privateKey);
    if (rv != CKR_OK && publicStored)
        DestroyTokenObject(publicKey);
    return rv;
}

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
    CK_RV rv = FreeObject(ZoneOf(*object), path->second.GetOffset());
    if (rv != CKR_OK)
        return rv;
    paths_.erase(path);
    for (auto &[cachedHandle, cached] : cache) {
        auto *container = dynamic_cast<CP11Obj_Container *>(cached.get());
        int position = container ? container->FindMember(handle) : 0;
        if (position == 0)
            continue;
        const CK_OBJECT_HANDLE containerHandle = cachedHandle; // the entry may go below
        if (container->SetMember(position, 0) == CKR_OK && UpdateTokenObject(container) == CKR_OK &&
            !container->HasMembers()) {
            auto containerPath = paths_.find(containerHandle);
            if (containerPath != paths_.end()) {
                rv = FreeObject(1, containerPath->second.GetOffset());
                if (rv != CKR_OK)
                    return rv;
                paths_.erase(containerPath);
            }
            cache.erase(containerHandle);
        }
        break;
    }
    return Commit();
}

CK_RV CBuddyStore::StoreAndCommit(CP11ObjBase *object)
{
    if (!object || !slot_)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = StoreObject(object);
    if (rv == CKR_OK)
        rv = Commit();
    if (rv == CKR_OK)
        SlotEventNotifier stored(slot_->GetSlotId(), kEventObjectStored, static_cast<uint32_t>(object->GetHandle()));
    return rv;
}

CK_RV CBuddyStore::DestroyContainer(const char *name)
{
    if (!name || !slot_)
        return CKR_ARGUMENTS_BAD;
    CSlot::ObjectMap &cache = slot_->GetObjectMap();
    std::shared_ptr<CP11ObjBase> found;
    for (auto &[handle, cached] : cache) {
        auto *container = dynamic_cast<CP11Obj_Container *>(cached.get());
        std::string other;
        if (container && (container->GetName(&other), strcasecmp(other.c_str(), name) == 0)) {
            found = cached;
            break;
        }
    }
    if (!found)
        return CKR_OK;
    auto *container = static_cast<CP11Obj_Container *>(found.get());
    for (int position = 1; position <= CP11Obj_Container::kPositions; ++position) {
        CK_OBJECT_HANDLE member = container->GetMember(position);
        auto it = member ? cache.find(member) : cache.end();
        if (it == cache.end())
            continue;
        auto path = paths_.find(member);
        if (!it->second->IsTokenObject() || path == paths_.end())
            return CKR_GENERAL_ERROR;
        CK_RV rv = FreeObject(ZoneOf(*it->second), path->second.GetOffset());
        if (rv != CKR_OK)
            return rv;
        paths_.erase(path);
        cache.erase(it);
        SlotEventNotifier destroyed(slot_->GetSlotId(), kEventObjectDestroyed, static_cast<uint32_t>(member));
    }
    const CK_OBJECT_HANDLE handle = container->GetHandle();
    auto path = paths_.find(handle);
    if (path == paths_.end())
        return CKR_GENERAL_ERROR;
    CK_RV rv = FreeObject(1, path->second.GetOffset());
    if (rv != CKR_OK)
        return rv;
    paths_.erase(path);
    cache.erase(handle);
    rv = Commit();
    if (rv != CKR_OK)
        return rv;
    SlotEventNotifier destroyed(slot_->GetSlotId(), kEventObjectDestroyed, static_cast<uint32_t>(handle));
    return CKR_OK;
}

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
    const int zone = ZoneOf(*object);
    CK_RV rv = FreeObject(zone, path->second.GetOffset());
    if (rv != CKR_OK)
        return rv;
    uint16_t offset = 0;
    rv = AllocObject(zone, bytes, length, &offset);
    if (rv != CKR_OK) {
        paths_.erase(path);
        return rv;
    }
    path->second = CBuddyPath(offset, static_cast<uint16_t>(length));
    return CKR_OK;
}

CK_RV CBuddyStore::Commit()
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    for (int zone = 1; zone <= 2; ++zone) {
        StoreZone::Extents &noted = zones_[zone].Noted();
        if (noted.empty())
            continue;
        if (areas_[zone].Lock() != kServiceOk)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder holder(&areas_[zone]);
        const uint16_t file = driver_->ZoneToFileId(zone);
        CK_RV rv = driver_->SelectFile(file);
        if (rv != CKR_OK)
            return rv;
        for (const auto &[offset, length] : StoreZone::Merge(noted)) {
            if (static_cast<uint64_t>(offset) + length > areas_[zone].GetSize()) {
                noted.clear();
                return CKR_GENERAL_ERROR;
            }
            rv = driver_->UpdateBinary(file, offset, areas_[zone].GetData() + offset, length);
            if (rv != CKR_OK) {
                noted.clear();
                return rv;
            }
            BumpCounter(zone);
        }
        noted.clear();
    }
    if (!headerChanged_ && !dirChanged_[1] && !dirChanged_[2])
        return CKR_OK;
    uint8_t *image = IndexImage();
    if (!image)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holder(&areas_[0]);
    const uint16_t file = driver_->ZoneToFileId(0);
    CK_RV rv = driver_->SelectFile(file);
    if (rv != CKR_OK)
        return rv;
    struct Part {
        bool *changed;
        size_t offset, size;
    } parts[] = {{&headerChanged_, 0, kHeaderSize},
                 {&dirChanged_[1], kPublicDirOffset, kPublicDirSize},
                 {&dirChanged_[2], kPrivateDirOffset, kPrivateDirSize}};
    for (const Part &part : parts) {
        if (!*part.changed)
            continue;
        rv = driver_->UpdateBinary(file, part.offset, image + part.offset, part.size);
        if (rv != CKR_OK)
            return rv;
        *part.changed = false;
    }
    BumpCounter(0);
    return CKR_OK;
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
    if (publicSize == 0 || privateSize == 0 || damaged_)
        flags = 0;
    tokenInfo_.flags = flags;
    std::memcpy(tokenInfo_.label, header_ + kLabel, kLabelSize);
    std::memcpy(tokenInfo_.model, header_ + kModel, kModelSize);
    std::memcpy(tokenInfo_.serialNumber, header_ + kSerial, kSerialSize);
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
    BuildTokenInfo(true);
    if (tokenInfo_.flags == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    *info = tokenInfo_;
    return CKR_OK;
}

CK_RV CBuddyStore::SetHeaderField(size_t offset, const uint8_t *bytes, size_t length, bool takeLock)
{
    uint8_t *image = IndexImage();
    if (!image)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (takeLock && areas_[0].Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holder(takeLock ? &areas_[0] : nullptr);
    std::memcpy(header_ + offset, bytes, length);
    std::memcpy(image, header_, kHeaderSize);
    headerChanged_ = true;
    CK_RV rv = Commit();
    if (rv == CKR_OK)
        BuildTokenInfo(false);
    return rv;
}

CK_RV CBuddyStore::SetLabel(const char *label)
{
    uint8_t field[kLabelSize];
    std::memset(field, ' ', sizeof field);
    if (label)
        std::memcpy(field, label, strnlen(label, kLabelSize));
    return SetHeaderField(kLabel, field, sizeof field, false);
}

CK_RV CBuddyStore::SetTokenFlags(uint32_t flags)
{
    uint8_t field[4];
    PutLe32(field, flags);
    return SetHeaderField(kFlags, field, sizeof field, true);
}

CK_RV CBuddyStore::SetTokenFlagsNoLock(uint32_t flags)
{
    uint8_t field[4];
    PutLe32(field, flags);
    return SetHeaderField(kFlags, field, sizeof field, false);
}

CK_RV CBuddyStore::SetLoginCacheTimeout(uint64_t milliseconds)
{
    uint8_t field[4];
    PutLe32(field, static_cast<uint32_t>(milliseconds));
    return SetHeaderField(kLoginTimeout, field, sizeof field, false);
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
    for (int zone = 0; zone < 3; ++zone) {
        records_[zone].clear();
        zones_[zone].Clear();
        readList_[zone].clear();
    }
    paths_.clear();
    if (slot_)
        slot_->Logout();
}
