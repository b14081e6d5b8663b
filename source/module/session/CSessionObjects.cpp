// A session's object search and attribute access. Every call runs under the
// slot lock taken by its entry point.
#include <cstring>

#include "objects/CP11ObjBase.h"
#include "session/CSession.h"
#include "session/SessionOperations.h"
#include "session/SessionSlot.h"
#include "slots/CSlot.h"

namespace {

CSlot *SlotOf(CK_SLOT_ID slotId) { return SessionSlot(slotId); }

// Containers and mechanism objects are found only by asking for their class.
bool FoundOnlyByClass(const CP11ObjBase &object)
{
    // An object without a class attribute is not hidden from a search.
    const CP11ObjAttr *objectClass = object.GetAttr(CKA_CLASS);
    if (!objectClass)
        return false;
    const CK_ULONG value = objectClass->GetULong();
    return value == CKO_CONTAINER || value == CKO_MECHANISM;
}

// The cached object of a handle in the session's slot.
CK_RV FindCached(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, CSlot **slot, std::shared_ptr<CP11ObjBase> *object)
{
    *slot = SlotOf(slotId);
    if (!*slot)
        return CKR_SESSION_HANDLE_INVALID;
    *object = (*slot)->FindObject(handle);
    return *object ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

// The search template as an object Match can use. A type given twice with
// one value counts once; given with two values, no object can match.
CK_RV BuildSearchTemplate(CP11ObjBase &search, const CK_ATTRIBUTE *pTemplate, CK_ULONG count, bool *matchesNothing)
{
    *matchesNothing = false;
    // A null template skips the loop whatever the count, leaving a search object without
    // conditions.
    for (CK_ULONG i = 0; pTemplate && i < count; ++i) {
        const CK_ATTRIBUTE &entry = pTemplate[i];
        if (const CP11ObjAttr *seen = search.GetAttr(entry.type)) {
            if (seen->GetValueLen() != entry.ulValueLen ||
                (entry.ulValueLen && std::memcmp(seen->GetValue(), entry.pValue, entry.ulValueLen) != 0))
                *matchesNothing = true;
            // After a conflict the loop still goes on, so a later attribute that cannot be added
            // is reported as an error and not hidden behind an empty result.
            continue;
        }
        if (CK_RV rv = search.AddAttributes(&entry, 1); rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

} // namespace

// Takes a snapshot of the slot's handles; the matching itself waits for FindObjects. Everything is
// built in locals and moved into the session last, so a failure starts no search.
CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    if (!MayStart(SessionStart::FindObjects, GetActiveOperations()))
        return CKR_OPERATION_ACTIVE;
    CSlot *slot = SlotOf(slotId_);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    auto findTemplate = std::make_unique<CP11ObjBase>(slotId_);
    // A null or empty template matches every object; a template that
    // cannot be kept whole starts no search.
    bool matchesNothing = false;
    CK_RV rv = BuildSearchTemplate(*findTemplate, pTemplate, count, &matchesNothing);
    if (rv == CKR_OK)
        rv = slot->RefreshObjects();
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_OBJECT_HANDLE> handles;
    // Contradictory conditions still start a valid search, but with no handles, so FindObjects
    // reports zero objects.
    if (!matchesNothing) {
        handles.reserve(slot->GetObjectMap().size());
        for (const auto &[handle, object] : slot->GetObjectMap())
            handles.push_back(handle);
    }
    findTemplate_ = std::move(findTemplate);
    findHandles_ = std::move(handles);
    findCursor_ = 0;
    SetActive(kOpFind);
    return CKR_OK;
}

// Goes on from where the last call stopped. With five handles of which three match and room for
// two, the first call returns 2 and the next 1; a count below maxCount means the snapshot is used
// up.
CK_RV CSession::FindObjects(CK_OBJECT_HANDLE *handles, CK_ULONG maxCount, CK_ULONG *count)
{
    if (!IsActive(kOpFind))
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!count || (maxCount && !handles))
        return CKR_ARGUMENTS_BAD;
    *count = 0;
    if (maxCount == 0)
        return CKR_OK;
    // Room for at least one handle is certain here, so a caller that looks only at the first entry
    // finds 0 when nothing matched.
    handles[0] = 0;
    CSlot *slot = SlotOf(slotId_);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    CK_RV rv = slot->RefreshObjects();
    if (rv != CKR_OK)
        return rv;
    if (!HasUsableToken(*slot))
        return CKR_TOKEN_NOT_PRESENT;
    // Asking for a class, whichever it is, lifts the FoundOnlyByClass filter; Match then decides
    // alone.
    const bool byClass = findTemplate_->GetAttr(CKA_CLASS) != nullptr;
    const bool userLoggedIn = slot->IsUserLoggedIn();
    while (findCursor_ < findHandles_.size() && *count < maxCount) {
        // The cursor moves on before the object is tested, so a skipped handle is not looked at
        // again. A private object passed over before the login stays out of this search even if
        // the user logs in later.
        const CK_OBJECT_HANDLE handle = findHandles_[findCursor_++];
        // The object the cache holds now; gone when destroyed or reloaded away.
        std::shared_ptr<CP11ObjBase> object = slot->FindObject(handle);
        if (!object || (object->IsPrivate() && !userLoggedIn) || !object->Match(*findTemplate_) ||
            (!byClass && FoundOnlyByClass(*object)))
            continue;
        handles[(*count)++] = handle;
    }
    return CKR_OK;
}

CK_RV CSession::FindObjectsFinal()
{
    findTemplate_.reset();
    findHandles_.clear();
    // Clearing alone keeps the vector's capacity; this asks for the memory of a large snapshot to
    // be given back.
    findHandles_.shrink_to_fit();
    findCursor_ = 0;
    ClearActive(kOpFind);
    return CKR_OK;
}

// Answers from the cached object and, unlike SetAttributeValue, does not ask for a usable token.
CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    CSlot *slot = nullptr;
    std::shared_ptr<CP11ObjBase> found;
    CK_RV rv = FindCached(slotId_, object, &slot, &found);
    if (rv != CKR_OK)
        return rv;
    return found->GetAttributeValue(pTemplate, count);
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    CSlot *slot = nullptr;
    std::shared_ptr<CP11ObjBase> found;
    CK_RV rv = FindCached(slotId_, object, &slot, &found);
    if (rv != CKR_OK)
        return rv;
    if (!HasUsableToken(*slot))
        return CKR_TOKEN_NOT_PRESENT;
    // A read-only session may still change session objects; only objects stored on the token need
    // a read-write one.
    if (found->IsTokenObject() && !readWrite_)
        return CKR_SESSION_READ_ONLY;
    // The change goes through the slot, not straight to the object found in the cache.
    return slot->ChangeObject(*found, pTemplate, count);
}

CK_RV CSession::GetObjectBoolAttr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, uint8_t *value)
{
    if (!value)
        return CKR_ARGUMENTS_BAD;
    CSlot *slot = nullptr;
    std::shared_ptr<CP11ObjBase> found;
    CK_RV rv = FindCached(slotId_, object, &slot, &found);
    if (rv != CKR_OK)
        return rv;
    const CP11ObjAttr *attribute = found->GetAttr(type);
    // An empty value has no first byte to read, so it counts as a missing attribute.
    if (!attribute || attribute->GetValueLen() == 0)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    *value = attribute->GetValue()[0];
    return CKR_OK;
}
