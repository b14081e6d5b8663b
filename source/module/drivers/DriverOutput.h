#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// The drivers' rule for handing a token's answer to the caller: no length
// pointer gives CKR_OK with nothing copied; a null buffer reports the
// length; a capacity below it reports it with CKR_BUFFER_TOO_SMALL;
// otherwise the bytes are copied and their count stored.
CK_RV DeliverOutput(const uint8_t *data, uint64_t length, uint8_t *out, uint64_t *outLength);
