#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pkcs11/varnex_pkcs11.h"

// The value of a template-valued attribute (CKA_WRAP_TEMPLATE,
// CKA_UNWRAP_TEMPLATE): the caller's CK_ATTRIBUTE array points into the
// caller's memory, so the object keeps a flat copy instead, entry after
// entry: type (8 bytes), length (8 bytes), value. It survives the caller's
// buffers, a record and a reload.

// Only these two hold entries: other types with the array bit set (the
// allowed mechanisms, vendor attributes) hold plain bytes.
inline bool IsTemplateAttribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE;
}

// The flat copy of a caller's array of `length` bytes. CKR_ATTRIBUTE_VALUE_INVALID
// for a length that is not whole entries, a null array with a length, an
// entry with a null value and a length, or a template inside the template.
CK_RV FlattenTemplate(const void *value, CK_ULONG length, std::vector<uint8_t> *flat);

// Calls visit for each entry of a flat copy, in order, until it returns
// false. False for a damaged copy.
bool ForEachTemplateEntry(const uint8_t *flat, CK_ULONG length,
                          const std::function<bool(CK_ATTRIBUTE_TYPE type, const uint8_t *value, CK_ULONG length)> &visit);

// The two-call answer for a template-valued attribute from its flat copy,
// in the caller's layout: a null pValue asks for the array's length; an
// array with room for every entry gets each entry's type and, entry by
// entry as for one attribute, its length or its value. ulValueLen becomes
// the array's length. False when the array or a value buffer was short.
bool CopyTemplateAttribute(CK_ATTRIBUTE &entry, const uint8_t *flat, CK_ULONG length);
