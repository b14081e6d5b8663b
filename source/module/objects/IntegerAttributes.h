#pragma once

#include "pkcs11/varnex_pkcs11.h"

// The attribute types that the object code holds as CK_ULONG values: 8 bytes
// when they come from a template, 4 when read back from a record, always read
// as the first 4 bytes little-endian.
bool IsIntegerAttributeType(CK_ATTRIBUTE_TYPE type);

// The key objects' smaller set: without CKA_CERTIFICATE_CATEGORY and
// CKA_MECHANISM_TYPE, which their records write as plain bytes.
bool IsKeyRecordIntegerType(CK_ATTRIBUTE_TYPE type);
