#pragma once

#include "pkcs11/varnex_pkcs11.h"

#define VARNEX_EXPORT __attribute__((visibility("default")))

// The wrapper rule of every exported function: start from
// CKR_FUNCTION_NOT_SUPPORTED, run the body, and never let an exception
// reach the application.
template <typename Body>
CK_RV GuardedCall(Body &&body) noexcept
{
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    try {
        rv = body();
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    return rv;
}
