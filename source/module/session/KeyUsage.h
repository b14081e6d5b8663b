#pragma once

#include "pkcs11/varnex_pkcs11.h"

class CP11ObjBase;

// What every Init that uses a key checks before it changes anything or
// sends anything to the token.

// The key's usage flag (CKA_ENCRYPT, CKA_SIGN, CKA_UNWRAP...) must be there
// and true: CKR_KEY_FUNCTION_NOT_PERMITTED otherwise.
CK_RV CheckKeyUsage(const CP11ObjBase &key, CK_ATTRIBUTE_TYPE usage);

// The key must be of the type the mechanism works with: RSA mechanisms take
// RSA keys, SM2 mechanisms SM2 keys, a cipher the key class of its table
// row. CKR_KEY_TYPE_INCONSISTENT otherwise; a mechanism the module does not
// know is left to the operation, which refuses it.
CK_RV CheckMechanismKeyType(const CP11ObjBase &key, CK_MECHANISM_TYPE mechanism, bool encrypt);
