// The slot's key containers as its objects and searches use them, and the
// CKA_ID adjustments made before a search.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "objects/CP11ObjBase.h"
#include "objects/CP11Obj_Container.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// IDs longer than this are left as they are.
constexpr CK_ULONG kMaxSyncedIdLength = 50;

// Member positions: public key, then its certificate (signature, exchange).
constexpr int kIdPairs[][2] = {{4, 6}, {1, 3}};

// Compares two names character by character, ignoring the case of letters; the sizes are tested
// first because std::equal reads as many characters of b as a has.
bool SameNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters: std::toupper is undefined for a negative char, which a name
               // with non-ASCII bytes can hold.
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// The ID up to its first zero byte.
std::string IdText(const CP11ObjAttr &id)
{
    const char *text = reinterpret_cast<const char *>(id.GetValue());
    // The length bounds the scan, so an ID needs no terminator. IDs that differ only after a zero
    // byte give the same text: 41 00 01 and 41 00 02 both become "A".
    return text ? std::string(text, strnlen(text, id.GetValueLen())) : std::string();
}

} // namespace

// Returns a pointer that objects_ still owns, so it is good only while the container stays cached.
// An empty name finds nothing, and unnamed containers are passed over.
CP11ObjBase *CSlot::FindContainerNoCase(const char *name)
{
    if (!store_ || !driver_ || !name || !*name)
        return nullptr;
    const std::string wanted(name);
    for (const auto &[handle, object] : objects_) {
        auto *container = dynamic_cast<CP11Obj_Container *>(object.get());
        if (!container)
            continue;
        std::string other;
        container->GetName(&other);
        if (!other.empty() && SameNoCase(other, wanted))
            return container;
    }
    return nullptr;
}

// Lists the named containers in byte order of their names, so "B" comes before "a". The pointers
// are borrowed from objects_.
std::vector<CP11Obj_Container *> CSlot::CollectContainersByName()
{
    std::vector<std::pair<std::string, CP11Obj_Container *>> named;
    for (const auto &[handle, object] : objects_) {
        auto *container = dynamic_cast<CP11Obj_Container *>(object.get());
        std::string name;
        if (container)
            container->GetName(&name);
        if (!name.empty())
            named.emplace_back(std::move(name), container);
    }
    // Stable: of two with one name, the lower handle (met first) leads.
    std::stable_sort(named.begin(), named.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<CP11Obj_Container *> containers;
    for (const auto &entry : named)
        containers.push_back(entry.second);
    return containers;
}

// Gives the certificate its public key's CKA_ID and returns true only if the certificate was
// changed. For a token certificate the change has then gone through UpdateTokenObject, and the
// commit is left to the caller.
bool CSlot::SyncIdPair(CP11ObjBase *publicKey, CP11ObjBase *certificate)
{
    const CP11ObjAttr *keyId = publicKey->GetAttr(CKA_ID);
    CP11ObjAttr *certId = certificate->GetAttr(CKA_ID);
    if (!keyId || !certId || keyId->GetValueLen() > kMaxSyncedIdLength || certId->GetValueLen() > kMaxSyncedIdLength)
        return false;
    if (IdText(*keyId) == IdText(*certId))
        return false;
    // The old ID is copied before the change, since certId refers to the very attribute that is
    // about to be overwritten.
    const std::vector<uint8_t> before(certId->GetValue(), certId->GetValue() + certId->GetValueLen());
    CK_ATTRIBUTE change{CKA_ID, const_cast<uint8_t *>(keyId->GetValue()), keyId->GetValueLen()};
    if (certificate->SetAttributeValues(&change, 1) != CKR_OK)
        return false;
    // A session certificate has nothing on the token to update, so the cached change is enough.
    if (!certificate->IsTokenObject())
        return true;
    if (UpdateTokenObject(certificate) == CKR_OK)
        return true;
    // Not written: the cached certificate stays as the token has it.
    certificate->SetAttributeValue(CKA_ID, before.data(), before.size());
    return false;
}

// Works on the first container in name order alone, and takes its two key and certificate pairs in
// turn. Pairs with a missing member are skipped.
CK_RV CSlot::SyncContainerIds()
{
    std::vector<CP11Obj_Container *> containers = CollectContainersByName();
    if (containers.empty())
        return CKR_OK;
    CP11Obj_Container *container = containers.front();
    struct Changed {
        CP11ObjBase *certificate;
        std::vector<uint8_t> id;
    };
    std::vector<Changed> changed;
    for (const auto &pair : kIdPairs) {
        std::shared_ptr<CP11ObjBase> publicKey = FindObject(container->GetMember(pair[0]));
        std::shared_ptr<CP11ObjBase> certificate = FindObject(container->GetMember(pair[1]));
        if (!publicKey || !certificate)
            continue;
        // SyncIdPair keeps its own copy only to undo a failed update. This one lasts until the
        // commit, which can fail after both pairs have succeeded.
        const CP11ObjAttr *id = certificate->GetAttr(CKA_ID);
        std::vector<uint8_t> before;
        if (id && id->GetValueLen())
            before.assign(id->GetValue(), id->GetValue() + id->GetValueLen());
        if (SyncIdPair(publicKey.get(), certificate.get()))
            changed.push_back({certificate.get(), std::move(before)});
    }
    if (changed.empty() || !store_)
        return CKR_OK;
    // One commit covers both pairs, so a failure has to restore every certificate gathered in
    // changed.
    CK_RV rv = store_->Commit();
    if (rv != CKR_OK) {
        // The store dropped the change: so does the cache.
        for (const Changed &entry : changed)
            entry.certificate->SetAttributeValue(CKA_ID, entry.id.data(), entry.id.size());
    }
    return rv;
}

// Turns a final zero byte of an ID into 1, in the cached objects only: 12 00 becomes 12 01, and 12
// 00 00 becomes 12 00 01. Nothing is written to the store here.
CK_RV CSlot::NormalizeObjectIds()
{
    for (const auto &[handle, object] : objects_) {
        const CP11ObjAttr *id = object ? object->GetAttr(CKA_ID) : nullptr;
        if (!id || id->GetValueLen() == 0 || id->GetValue()[id->GetValueLen() - 1] != 0)
            continue;
        // The bytes are changed in a copy and set through the object, because GetValue points into
        // the attribute being replaced.
        std::vector<uint8_t> value(id->GetValue(), id->GetValue() + id->GetValueLen());
        value.back() = 1;
        object->SetAttributeValue(CKA_ID, value.data(), value.size());
    }
    return CKR_OK;
}
