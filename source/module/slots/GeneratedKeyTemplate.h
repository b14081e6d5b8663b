#pragma once

#include <initializer_list>

#include "pkcs11/varnex_pkcs11.h"

// What a key generation's template may say about the key the mechanism
// makes: CKR_ATTRIBUTE_VALUE_INVALID when its CKA_CLASS, CKA_KEY_TYPE or
// CKA_VALUE_LEN is not one whole CK_ULONG, CKR_TEMPLATE_INCONSISTENT when
// the class or the key type is not the mechanism's. A key is never made
// other than the template asked.
CK_RV CheckGeneratedKeyTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_OBJECT_CLASS objectClass,
                                std::initializer_list<CK_KEY_TYPE> keyTypes);
