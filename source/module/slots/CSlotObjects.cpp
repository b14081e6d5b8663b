// The creation and destruction of the slot's objects.
#include <cstring>
#include <map>
#include <vector>

#include "objects/CP11ObjBase.h"
#include "objects/CP11Obj_Container.h"
#include "drivers/CTokenBase.h"
#include "objects/KeyOrigin.h"
#include "objects/ObjectClassTable.h"
#include "session/CSession.h"
#include "session/SessionHandle.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventNotifier.h"
#include "store/CStoreBase.h"

namespace {

// Bytes a template takes in the store: its values and 24 per entry.
constexpr uint64_t kBytesPerEntry = 24;

// An integer entry of a caller's template, which holds CK_ULONG values.
// Missing: false. Shorter than a CK_ULONG or without a value: invalid.
CK_RV TemplateULong(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool *present,
                    CK_ULONG *value)
{
    CK_ATTRIBUTE entry{};
    *present = CP11ObjBase::FindInTemplate(pTemplate, count, type, &entry);
    if (!*present)
        return CKR_OK;
    if (!entry.pValue || entry.ulValueLen < sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(value, entry.pValue, sizeof(CK_ULONG));
    return CKR_OK;
}

// A boolean entry: false when missing; an entry without a value is invalid.
CK_RV TemplateFlag(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool *set)
{
    CK_ATTRIBUTE entry{};
    *set = false;
    if (!CP11ObjBase::FindInTemplate(pTemplate, count, type, &entry))
        return CKR_OK;
    if (!entry.pValue || entry.ulValueLen == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *set = *static_cast<const CK_BBOOL *>(entry.pValue) != 0;
    return CKR_OK;
}

// One type given twice with two values: the checks below read the first
// entry, while the object takes them all and keeps the last.
bool HasConflictingEntries(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    std::map<CK_ATTRIBUTE_TYPE, const CK_ATTRIBUTE *> seen;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto [it, first] = seen.emplace(pTemplate[i].type, &pTemplate[i]);
        if (first)
            continue;
        const CK_ATTRIBUTE &a = *it->second, &b = pTemplate[i];
        if (a.ulValueLen != b.ulValueLen)
            return true;
        if (a.ulValueLen && a.pValue != b.pValue &&
            (!a.pValue || !b.pValue || std::memcmp(a.pValue, b.pValue, a.ulValueLen) != 0))
            return true;
    }
    return false;
}

bool IsReadOnly(const CP11Session *session) { return session && !session->IsReadWrite(); }

// The owner mark of a session object.
CK_SESSION_HANDLE OwnerMark(const CP11Session *session) { return session ? session->GetHandle() : MaskHandle(0); }

// The class table's row for a template's class and subtype, when callers may
// create such objects.
CK_RV FindCreatableKind(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_OBJECT_CLASS objectClass,
                        const ObjectKind **out)
{
    CK_ULONG subtype = 0;
    const CK_ATTRIBUTE_TYPE subtypeAttribute = ObjectSubtypeAttribute(objectClass);
    if (subtypeAttribute) {
        bool present = false;
        CK_RV rv = TemplateULong(pTemplate, count, subtypeAttribute, &present, &subtype);
        if (rv != CKR_OK)
            return rv;
        if (!present)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    const ObjectKind *kind = nullptr;
    switch (FindObjectKind(objectClass, subtype, &kind)) {
    case ObjectKindLookup::Found:
        break;
    case ObjectKindLookup::UnknownClass:
        return CKR_ATTRIBUTE_VALUE_INVALID;
    case ObjectKindLookup::UnknownSubtype:
        // A secret key type without a class here (CKK_DES2 among them) is
        // a type the module does not have.
        return objectClass == CKO_SECRET_KEY ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!kind->creatable)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *out = kind;
    return CKR_OK;
}

// Whether an object of the template's class is private when the template
// leaves CKA_PRIVATE out (keys are); false when the class cannot be made.
bool PrivateByDefault(CK_SLOT_ID slotId, const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_OBJECT_CLASS objectClass)
{
    const ObjectKind *kind = nullptr;
    if (FindCreatableKind(pTemplate, count, objectClass, &kind) != CKR_OK)
        return false;
    std::shared_ptr<CP11ObjBase> object = kind->make(slotId);
    if (object->InitDefaultAttributes() != CKR_OK)
        return false;
    object->RefreshFlags();
    return object->IsPrivate();
}

// The object the class table builds for a template, with the template applied.
CK_RV BuildObject(CK_SLOT_ID slotId, const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_OBJECT_CLASS objectClass,
                  std::shared_ptr<CP11ObjBase> *out)
{
    const ObjectKind *kind = nullptr;
    CK_RV rv = FindCreatableKind(pTemplate, count, objectClass, &kind);
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<CP11ObjBase> object = kind->make(slotId);
    rv = object->InitDefaultAttributes();
    if (rv == CKR_OK)
        rv = kind->applyTemplate(*object, pTemplate, count);
    if (rv != CKR_OK)
        return rv;
    // The value came from the caller: never protected from the start.
    RecordKeyOrigin(*object, false);
    object->RefreshFlags();
    *out = std::move(object);
    return CKR_OK;
}

} // namespace

CK_RV CSlot::BuildCreatedObject(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CP11Session *session,
                                std::shared_ptr<CP11ObjBase> *out)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!store_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!pTemplate && count != 0)
        return CKR_ARGUMENTS_BAD;
    if (HasConflictingEntries(pTemplate, count))
        return CKR_TEMPLATE_INCONSISTENT;

    bool present = false;
    CK_ULONG objectClass = 0;
    CK_RV rv = TemplateULong(pTemplate, count, CKA_CLASS, &present, &objectClass);
    if (rv != CKR_OK)
        return rv;
    if (!present)
        return CKR_TEMPLATE_INCONSISTENT;
    bool token = false, isPrivate = false;
    rv = TemplateFlag(pTemplate, count, CKA_TOKEN, &token);
    if (rv == CKR_OK)
        rv = TemplateFlag(pTemplate, count, CKA_PRIVATE, &isPrivate);
    if (rv != CKR_OK)
        return rv;
    // A key left without CKA_PRIVATE is private; a token key reaches the
    // token while it is built, so this is known first.
    CK_ATTRIBUTE givenPrivate{};
    if (!CP11ObjBase::FindInTemplate(pTemplate, count, CKA_PRIVATE, &givenPrivate))
        isPrivate = PrivateByDefault(slotId_, pTemplate, count, objectClass);
    if (token && IsReadOnly(session))
        return CKR_SESSION_READ_ONLY;
    // A security officer cannot make private objects either.
    if (isPrivate && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;

    if (token) {
        uint64_t size = kBytesPerEntry * count;
        for (CK_ULONG i = 0; i < count; ++i)
            size += pTemplate[i].ulValueLen;
        CK_TOKEN_INFO info{};
        if (store_->GetTokenInfo(&info) != CKR_OK)
            return CKR_DEVICE_ERROR;
        if (size > (isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory))
            return CKR_DEVICE_MEMORY;
    }

    // A key of a cipher that runs only on the card needs a card that has it.
    if (objectClass == CKO_SECRET_KEY) {
        CK_ULONG keyType = 0;
        present = false;
        if (TemplateULong(pTemplate, count, CKA_KEY_TYPE, &present, &keyType) == CKR_OK && present &&
            ((keyType == CKK_SSF33 && !driver_->IsMechanismInHardware(CKM_SSF33_KEY_GEN)) ||
             (keyType == CKK_SCB2 && !driver_->IsMechanismInHardware(CKM_SCB2_KEY_GEN))))
            return CKR_DEVICE_ERROR;
    }
    rv = BuildObject(slotId_, pTemplate, count, objectClass, out);
    if (rv == CKR_OK && !(*out)->IsTokenObject())
        (*out)->SetOwnerSession(OwnerMark(session));
    return rv;
}

CK_RV CSlot::CreateObject(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_OBJECT_HANDLE *handle,
                          CP11Session *session)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    *handle = 0;
    std::shared_ptr<CP11ObjBase> object;
    CK_RV rv = BuildCreatedObject(pTemplate, count, session, &object);
    if (rv != CKR_OK)
        return rv;
    if (!AddObject(object))
        return CKR_GENERAL_ERROR;
    if (object->IsTokenObject()) {
        rv = store_->CreateTokenObject(object.get());
        if (rv != CKR_OK) {
            objects_.erase(object->GetHandle());
            return rv;
        }
    }
    *handle = object->GetHandle();
    return CKR_OK;
}

CK_RV CSlot::CreateObjectPair(const CK_ATTRIBUTE *firstTemplate, CK_ULONG firstCount, CP11Session *firstSession,
                              const CK_ATTRIBUTE *secondTemplate, CK_ULONG secondCount, CP11Session *secondSession,
                              CK_OBJECT_HANDLE *first, CK_OBJECT_HANDLE *second)
{
    if (!first || !second)
        return CKR_ARGUMENTS_BAD;
    *first = *second = 0;
    std::shared_ptr<CP11ObjBase> objects[2];
    auto drop = [&](CK_RV rv) {
        for (const auto &object : objects)
            if (object && object->GetHandle() != 0) {
                auto it = objects_.find(object->GetHandle());
                if (it != objects_.end() && it->second == object)
                    objects_.erase(it);
            }
        return rv;
    };
    // The first is cached before the second is built: a key finds the key
    // file of its other half by the cached keys.
    CK_RV rv = BuildCreatedObject(firstTemplate, firstCount, firstSession, &objects[0]);
    if (rv != CKR_OK)
        return rv;
    if (!AddObject(objects[0]))
        return CKR_GENERAL_ERROR;
    rv = BuildCreatedObject(secondTemplate, secondCount, secondSession, &objects[1]);
    if (rv != CKR_OK)
        return drop(rv);
    if (!AddObject(objects[1]))
        return drop(CKR_GENERAL_ERROR);
    // The token objects of the two go to the token in one commit.
    rv = store_->CreateKeyPairObjects(objects[1].get(), objects[0].get());
    if (rv != CKR_OK)
        return drop(rv);
    *first = objects[0]->GetHandle();
    *second = objects[1]->GetHandle();
    return CKR_OK;
}

CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE handle, CP11Session *session)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    auto it = objects_.find(handle);
    if (it == objects_.end())
        return CKR_OBJECT_HANDLE_INVALID;
    if (!it->second) {
        objects_.erase(it);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // Held across the erase: the object goes only with its last owner.
    std::shared_ptr<CP11ObjBase> object = it->second;
    if (object->IsTokenObject() && IsReadOnly(session))
        return CKR_SESSION_READ_ONLY;
    if (object->IsPrivate() && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (!object->IsTokenObject()) {
        objects_.erase(handle);
        return CKR_OK;
    }
    if (!store_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    return DestroyTokenObject(*object);
}

void CSlot::DropSessionObjects(CK_SESSION_HANDLE owner)
{
    // Only the cache's references go: an operation still holding one of
    // these objects keeps it until it ends.
    for (auto it = objects_.begin(); it != objects_.end();) {
        const std::shared_ptr<CP11ObjBase> &object = it->second;
        if (object && !object->IsTokenObject() && object->GetOwnerSession() == owner)
            it = objects_.erase(it);
        else
            ++it;
    }
}

CK_RV CSlot::DestroyTokenObject(CP11ObjBase &object)
{
    const CK_OBJECT_HANDLE handle = object.GetHandle();
    CK_RV rv = store_->DestroyTokenObject(&object);
    if (rv != CKR_OK)
        return rv;
    SlotEventNotifier destroyed(slotId_, kEventObjectDestroyed, static_cast<uint32_t>(handle));
    objects_.erase(handle);
    return CKR_OK;
}

CK_RV CSlot::DestroyObjectsById(CK_OBJECT_HANDLE reference)
{
    std::shared_ptr<CP11ObjBase> found = FindObject(reference);
    if (!found)
        return CKR_OBJECT_HANDLE_INVALID;
    const CP11ObjAttr *idAttr = found->GetAttr(CKA_ID);
    if (!idAttr || idAttr->GetValueLen() == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    const std::vector<uint8_t> id(idAttr->GetValue(), idAttr->GetValue() + idAttr->GetValueLen());

    // An ID matches when it equals the reference's over its own length,
    // the reference read as if extended with zero bytes.
    std::vector<std::shared_ptr<CP11ObjBase>> matches;
    for (const auto &[handle, object] : objects_) {
        const CP11ObjAttr *other = object ? object->GetAttr(CKA_ID) : nullptr;
        if (!other || other->GetValueLen() == 0)
            continue;
        bool match = true;
        for (CK_ULONG i = 0; i < other->GetValueLen() && match; ++i)
            match = other->GetValue()[i] == (i < id.size() ? id[i] : 0);
        if (match)
            matches.push_back(object);
    }
    // Only token objects can go; a session object among the matches fails
    // the call before anything is destroyed.
    for (const auto &object : matches)
        if (!object->IsTokenObject())
            return CKR_GENERAL_ERROR;
    if (!store_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    for (const auto &object : matches) {
        // A container goes with its last member.
        if (objects_.find(object->GetHandle()) == objects_.end())
            continue;
        CK_RV rv = DestroyTokenObject(*object);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}
