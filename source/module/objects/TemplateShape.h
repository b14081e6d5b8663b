#pragma once

// The shape every caller's template must have, whatever the entry point
// does with it (create, generate, unwrap, change, search), checked before
// any value is copied or matched.
#include "pkcs11/varnex_pkcs11.h"

// No record the store keeps is longer, so no object of the module holds a
// longer value; a length beyond it is a caller's fault (a negative number,
// a 32-bit wrap), never a buffer to copy.
inline constexpr CK_ULONG kLongestAttributeValue = 65536;

// The attribute types whose values are one CK_BBOOL, and those whose values
// are one CK_ULONG.
bool IsBoolAttributeType(CK_ATTRIBUTE_TYPE type);
bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type);

// CKR_ARGUMENTS_BAD for a null template with entries or an entry with a
// null value and a length; CKR_ATTRIBUTE_VALUE_INVALID for a length no such
// value has: longer than any value the module keeps, a CK_BBOOL not of one
// byte, a CK_ULONG not of sizeof(CK_ULONG), or an attribute template that
// is not whole entries of the same shape.
CK_RV CheckTemplateShape(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
