#pragma once

#include "pkcs11/varnex_pkcs11.h"

// Names of PKCS#11 codes, for diagnostics. CkrName(CKR_OK) is null.
const char *CkrName(CK_RV rv);
const char *CkaName(CK_ATTRIBUTE_TYPE type);
const char *CkmName(CK_MECHANISM_TYPE type);
