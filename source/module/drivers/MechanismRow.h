#pragma once

#include "pkcs11/varnex_pkcs11.h"

// One row of a driver's mechanism table, as the token reports it.
struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};
