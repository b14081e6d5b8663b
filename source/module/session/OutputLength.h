#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// The two-call length rule of a session operation, applied before it runs:
// a null length pointer is CKR_ARGUMENTS_BAD; a null buffer gets the length
// with CKR_OK and *done set; a smaller capacity gets the length with
// CKR_BUFFER_TOO_SMALL. Both answers leave the operation as it was. CKR_OK
// with *done clear: the caller may write `needed` bytes.
CK_RV CheckOutputLength(const uint8_t *out, CK_ULONG *outLength, CK_ULONG needed, bool *done);
