#pragma once

#include "pkcs11/varnex_pkcs11.h"

class CP11ObjBase;
class CSlot;

enum class WrapDirection { Wrap, Unwrap };

// The wrapping (or unwrapping) key's CKA_WRAP_TEMPLATE (CKA_UNWRAP_TEMPLATE):
// every entry must be matched by an attribute of the key with exactly its
// bytes. No template, or an empty one, constrains nothing. CKR_OK, else
// CKR_OBJECT_HANDLE_INVALID for a missing object or a mismatch and
// CKR_GENERAL_ERROR for a damaged template.
CK_RV WrapTemplateMatch(const CP11ObjBase *wrappingKey, const CP11ObjBase *key, WrapDirection direction);
// The same for two handles of the slot's cache.
CK_RV CheckWrapTemplate(CSlot *slot, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key);
