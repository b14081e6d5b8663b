#include "objects/TemplateShape.h"

#include "objects/IntegerAttributes.h"
#include "objects/TemplateValue.h"

namespace {

// The value fault of one entry, or CKR_OK.
CK_RV CheckValueLength(const CK_ATTRIBUTE &entry)
{
    if (entry.ulValueLen > kLongestAttributeValue)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (IsBoolAttributeType(entry.type) && entry.ulValueLen != sizeof(CK_BBOOL))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (IsULongAttributeType(entry.type) && entry.ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

// The entries of an attribute template: every fault in them is a fault of
// the value that holds them. A template inside one would be kept as the
// caller's pointers, so it is one of those faults.
CK_RV CheckNestedTemplate(const CK_ATTRIBUTE &entry)
{
    if (entry.ulValueLen % sizeof(CK_ATTRIBUTE) != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto *nested = static_cast<const CK_ATTRIBUTE *>(entry.pValue);
    for (CK_ULONG i = 0; i < entry.ulValueLen / sizeof(CK_ATTRIBUTE); ++i) {
        if ((!nested[i].pValue && nested[i].ulValueLen) || IsTemplateAttribute(nested[i].type))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (CK_RV rv = CheckValueLength(nested[i]); rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

} // namespace

bool IsBoolAttributeType(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_SECONDARY_AUTH:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_RESET_ON_INIT:
    case CKA_HAS_RESET:
    case CKA_COLOR:
        return true;
    default:
        return false;
    }
}

bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type)
{
    // The module reads CKA_ATTR_TYPES as a number, but callers hand it the
    // standard's byte array of object identifiers.
    if (type == CKA_ATTR_TYPES)
        return false;
    return IsIntegerAttributeType(type) || type == CKA_KEY_GEN_MECHANISM || type == CKA_HW_FEATURE_TYPE;
}

CK_RV CheckTemplateShape(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    if (!pTemplate)
        return count ? CKR_ARGUMENTS_BAD : CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &entry = pTemplate[i];
        if (!entry.pValue && entry.ulValueLen)
            return CKR_ARGUMENTS_BAD;
        if (CK_RV rv = CheckValueLength(entry); rv != CKR_OK)
            return rv;
        if (IsTemplateAttribute(entry.type) && entry.pValue)
            if (CK_RV rv = CheckNestedTemplate(entry); rv != CKR_OK)
                return rv;
    }
    return CKR_OK;
}
