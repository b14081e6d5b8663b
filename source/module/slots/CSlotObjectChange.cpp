// Changing a cached object's attributes, all or nothing.
#include <cstring>
#include <map>

#include "objects/CP11ObjBase.h"
#include "objects/SecureWipe.h"
#include "pkcs11/varnex_pkcs11.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// The object's class and where it lives never change after its creation:
// a cached object of one class cannot become another, and a session object
// made a token object (or the reverse) would leave the cache and the store
// disagreeing about it.
bool IsKeyClass(const CP11ObjBase &object)
{
    const CP11ObjAttr *cls = object.GetAttr(CKA_CLASS);
    const CK_ULONG value = cls ? cls->GetULong() : CKO_DATA;
    return value == CKO_PUBLIC_KEY || value == CKO_PRIVATE_KEY || value == CKO_SECRET_KEY;
}

// A key's type, length, RSA material and origin are fixed at its creation;
// its key file index names the token's key file its operations use.
bool IsFixedKeyAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_KEY_TYPE:
    case CKA_KEY_FILE_INDEX:
    case CKA_LOCAL:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_VALUE_LEN:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
        return true;
    default:
        return false;
    }
}

bool IsSecretKey(const CP11ObjBase &object)
{
    const CP11ObjAttr *cls = object.GetAttr(CKA_CLASS);
    return cls && cls->GetULong() == CKO_SECRET_KEY;
}

bool ChangesFixedAttribute(const CP11ObjBase &object, const CK_ATTRIBUTE &entry)
{
    // A secret key's value is given once, at its creation: whoever could
    // swap it would read everything enciphered under the key afterwards.
    if (entry.type == CKA_VALUE && IsSecretKey(object))
        return true;
    if (entry.type != CKA_CLASS && entry.type != CKA_TOKEN &&
        !(IsFixedKeyAttribute(entry.type) && IsKeyClass(object)))
        return false;
    const CP11ObjAttr *current = object.GetAttr(entry.type);
    if (!current)
        return false;
    return current->GetValueLen() != entry.ulValueLen ||
           (entry.ulValueLen && std::memcmp(current->GetValue(), entry.pValue, entry.ulValueLen) != 0);
}

} // namespace

CK_RV CSlot::ChangeObject(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    if (!pTemplate || count == 0)
        return CKR_ARGUMENTS_BAD;
    const bool tokenObject = object.IsTokenObject();
    // An object held past its destroy may share its handle with a newer
    // object, whose record it would overwrite.
    if (FindObject(object.GetHandle()).get() != &object)
        return CKR_OBJECT_HANDLE_INVALID;
    // The values the call may change, to put back when any step fails.
    std::map<CK_ATTRIBUTE_TYPE, SecureBytes> before;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (pTemplate[i].ulValueLen && !pTemplate[i].pValue)
            return CKR_ARGUMENTS_BAD;
        if (ChangesFixedAttribute(object, pTemplate[i]))
            return CKR_ATTRIBUTE_READ_ONLY;
        const CP11ObjAttr *attribute = object.GetAttr(pTemplate[i].type);
        if (attribute && !before.count(pTemplate[i].type))
            before[pTemplate[i].type].assign(attribute->GetValue(), attribute->GetValue() + attribute->GetValueLen());
    }
    CK_RV rv = object.SetAttributeValues(pTemplate, count);
    if (rv == CKR_OK && tokenObject) {
        rv = store_ ? store_->UpdateTokenObject(&object) : CKR_TOKEN_NOT_RECOGNIZED;
        if (rv == CKR_OK)
            rv = store_->Commit();
        // Nothing of this change may wait in the store for another commit.
        if (rv != CKR_OK && store_)
            store_->Abandon();
    }
    if (rv != CKR_OK) {
        for (const auto &[type, value] : before)
            object.SetAttributeValue(type, value.data(), value.size());
    }
    return rv;
}
