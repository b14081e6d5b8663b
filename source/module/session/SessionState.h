#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// A session's state, worked out from its slot's login state whenever it is
// asked for: a login or logout through one session changes them all.
CK_STATE SessionState(bool readWrite, uint64_t loginState);
