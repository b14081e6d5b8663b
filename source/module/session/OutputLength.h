#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// The two-call length rule of the data calls, in one place. A null output
// asks for the length: *outLength := needed, CKR_OK. A given output shorter
// than needed: *outLength := needed, CKR_BUFFER_TOO_SMALL. Either way
// *answered is set and the operation must stay as it was. Otherwise
// *answered is false, *outLength untouched, and the caller writes its
// output. A null outLength is CKR_ARGUMENTS_BAD.
CK_RV AnswerOutputLength(const uint8_t *out, CK_ULONG *outLength, CK_ULONG needed, bool *answered);
