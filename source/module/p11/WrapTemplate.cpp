/*
 * Decides whether a key's attributes satisfy the template stored on the key that would wrap or
 * unwrap it. CheckWrapTemplate resolves two handles and hands the objects to WrapTemplateMatch for
 * the wrap direction.
 */
#include "p11/WrapTemplate.h"

#include <cstring>

#include "objects/CP11ObjBase.h"
#include "objects/TemplateValue.h"
#include "slots/CSlot.h"

CK_RV WrapTemplateMatch(const CP11ObjBase *wrappingKey, const CP11ObjBase *key, WrapDirection direction)
{
    if (!wrappingKey || !key)
        return CKR_OBJECT_HANDLE_INVALID;
    const CP11ObjAttr *constraint =
        wrappingKey->GetAttr(direction == WrapDirection::Wrap ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE);
    if (!constraint || constraint->GetValueLen() == 0)
        return CKR_OK;
    bool matches = true;
    const bool whole = ForEachTemplateEntry(
        constraint->GetValue(), constraint->GetValueLen(),
        [&](CK_ATTRIBUTE_TYPE type, const uint8_t *value, CK_ULONG length) {
            // An attribute the key lacks fails the entry even when the entry's value is empty. The
            // length test comes first so that memcmp stays within both values, and a zero length
            // skips memcmp because a pointer may then be null.
            const CP11ObjAttr *own = key->GetAttr(type);
            matches = own && own->GetValueLen() == length &&
                      (length == 0 || std::memcmp(own->GetValue(), value, length) == 0);
            return matches;
        });
    if (!whole)
        return CKR_GENERAL_ERROR;
    return matches ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CheckWrapTemplate(CSlot *slot, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key)
{
    std::shared_ptr<CP11ObjBase> wrapping = slot->FindObject(wrappingKey);
    std::shared_ptr<CP11ObjBase> wrapped = slot->FindObject(key);
    if (!wrapping || !wrapped)
        return CKR_OBJECT_HANDLE_INVALID;
    return WrapTemplateMatch(wrapping.get(), wrapped.get(), WrapDirection::Wrap);
}
