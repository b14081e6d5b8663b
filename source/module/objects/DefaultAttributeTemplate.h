#pragma once

#include "pkcs11/varnex_pkcs11.h"

// Rows of the classes' default templates: constant values that
// InitDefaultAttributes copies into each new object. A row without a value
// gives an empty attribute; integers are 8-byte CK_ULONG, booleans one byte.
namespace DefaultAttributeTemplate {

inline constexpr CK_BBOOL kTrue = CK_TRUE;
inline constexpr CK_BBOOL kFalse = CK_FALSE;

constexpr CK_ATTRIBUTE Row(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

constexpr CK_ATTRIBUTE Empty(CK_ATTRIBUTE_TYPE type)
{
    return CK_ATTRIBUTE{type, nullptr, 0};
}

constexpr CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    return Row(type, value ? &kTrue : &kFalse, sizeof(CK_BBOOL));
}

} // namespace DefaultAttributeTemplate
