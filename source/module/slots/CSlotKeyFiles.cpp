// The token's numbered key files, as the cached token keys hold them: a key
// file is in use while a cached public or private token key names it.
#include <vector>

#include "drivers/CTokenBase.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11ObjBase.h"
#include "slots/CSlot.h"
#include "store/CBuddyStore.h"

namespace {

// An integer attribute as a template or a record holds it (8 or 4 bytes).
bool ReadInteger(const CP11ObjBase &object, CK_ATTRIBUTE_TYPE type, CK_ULONG *out)
{
    // Any other length counts as unreadable, and *out then keeps the value the caller gave it.
    const CP11ObjAttr *attr = object.GetAttr(type);
    if (!attr || (attr->GetValueLen() != 8 && attr->GetValueLen() != 4))
        return false;
    *out = attr->GetULong();
    return true;
}

bool IsKeyClass(CK_ULONG cls) { return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY; }

// An asymmetric key object knows its own file; for other objects the first byte of the attribute
// is taken. The result may be kNoKeyFile, so callers compare it with the size of their table
// before using it as an index.
uint8_t KeyFileOf(const CP11ObjBase &object)
{
    if (const auto *key = dynamic_cast<const CP11AsymKeyObj *>(&object))
        return key->GetKeyFileIndex();
    const CP11ObjAttr *attr = object.GetAttr(CKA_KEY_FILE_INDEX);
    return attr && attr->GetValueLen() ? attr->GetValue()[0] : CP11AsymKeyObj::kNoKeyFile;
}

// The files the store's key records name, for the kind searched: a record
// that did not become an object (its key file unreadable) still holds one.
void MarkRecordFiles(CStoreBase *store, bool sm2, std::vector<bool> *used)
{
    // A null store also ends here, as dynamic_cast of a null pointer gives null.
    const auto *buddy = dynamic_cast<CBuddyStore *>(store);
    if (!buddy)
        return;
    std::vector<std::pair<CK_ULONG, uint8_t>> files;
    buddy->KeyFilesOfRecords(&files);
    for (const auto &[keyType, file] : files)
        if (file < used->size() && (!sm2 || keyType != CKK_RSA))
            (*used)[file] = true;
}

// Picks the lowest unused number: with files 0, 1 and 3 in use it gives 2. A full or empty table
// gives CKR_DEVICE_MEMORY and leaves *index alone.
CK_RV LowestFree(const std::vector<bool> &used, uint8_t *index)
{
    for (size_t i = 0; i < used.size(); ++i) {
        if (!used[i]) {
            *index = static_cast<uint8_t>(i);
            return CKR_OK;
        }
    }
    return CKR_DEVICE_MEMORY;
}

} // namespace

// Merges the files named by cached token keys with those named by store records, then takes the
// lowest gap. Nothing is reserved: until a key naming the file is cached or recorded, a second
// call gives the same number.
CK_RV CSlot::FindFreeRsaKeyIndex(uint8_t *index)
{
    if (!index)
        return CKR_ARGUMENTS_BAD;
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    std::vector<bool> used(driver_->GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), false);
    for (const auto &[handle, object] : objects_) {
        if (!object || !object->IsTokenObject())
            continue;
        CK_ULONG cls = 0;
        // An object whose class can't be read might hold a key file, so the search stops instead
        // of handing out a number that may be taken.
        if (!ReadInteger(*object, CKA_CLASS, &cls))
            return CKR_TEMPLATE_INCONSISTENT;
        // SM2 keys hold RSA key files too.
        const uint8_t file = KeyFileOf(*object);
        if (IsKeyClass(cls) && file < used.size())
            used[file] = true;
    }
    MarkRecordFiles(store_.get(), false, &used);
    return LowestFree(used, index);
}

// Unlike the RSA search, this one skips objects whose class or key type can't be read.
CK_RV CSlot::FindFreeSm2KeyIndex(uint8_t *index)
{
    if (!index)
        return CKR_ARGUMENTS_BAD;
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    std::vector<bool> used(driver_->GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), false);
    for (const auto &[handle, object] : objects_) {
        CK_ULONG cls = 0, keyType = 0;
        if (!object || !object->IsTokenObject() || !ReadInteger(*object, CKA_CLASS, &cls) ||
            !ReadInteger(*object, CKA_KEY_TYPE, &keyType) || !IsKeyClass(cls))
            continue;
        const uint8_t file = KeyFileOf(*object);
        // RSA keys don't block a number here: an RSA key in file 2 leaves 2 free for SM2, while an
        // SM2 key in file 2 blocks it for RSA.
        if (file >= used.size() || keyType == CKK_RSA)
            continue;
        // Reached only by a key that names a file within range, so a key of another type without
        // such a file doesn't fail the search.
        if (keyType != CKK_SM2 && keyType != CKK_VENDOR_SM2)
            return CKR_TEMPLATE_INCONSISTENT;
        used[file] = true;
    }
    MarkRecordFiles(store_.get(), true, &used);
    return LowestFree(used, index);
}

// Finds the key file of a cached RSA token key by its modulus. Either half of a pair will do, and
// the first match ends the search.
CK_RV CSlot::FindRsaKeyIndexByModulus(const uint8_t *modulus, CK_ULONG length, uint8_t *index)
{
    if (!index || (!modulus && length))
        return CKR_ARGUMENTS_BAD;
    // The probe is given the modulus alone; class and key type are checked separately in the loop.
    CP11ObjBase probe(slotId_);
    CK_ATTRIBUTE wanted{CKA_MODULUS, const_cast<uint8_t *>(modulus), length};
    if (probe.ResetAttributes(&wanted, 1) != CKR_OK)
        return CKR_HOST_MEMORY;
    for (const auto &[handle, object] : objects_) {
        CK_ULONG cls = 0, keyType = 0;
        if (!object || !object->IsTokenObject() || !object->Match(probe) || !ReadInteger(*object, CKA_CLASS, &cls) ||
            !IsKeyClass(cls) || !ReadInteger(*object, CKA_KEY_TYPE, &keyType) || keyType != CKK_RSA)
            continue;
        *index = KeyFileOf(*object);
        // CKR_OK means that a key matched; the index is kNoKeyFile if that key names no file.
        return CKR_OK;
    }
    return CKR_KEY_HANDLE_INVALID;
}
