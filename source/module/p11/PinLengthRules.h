#pragma once

// The PIN lengths the entry points accept, checked before a PIN is
// digested or sent: the token's PINs are never shorter or longer, so such
// a PIN costs no try and reaches no driver.
#include "pkcs11/varnex_pkcs11.h"

// CKR_OK within [minimum, maximum], else CKR_PIN_LEN_RANGE.
CK_RV CheckPinLength(CK_ULONG length, CK_ULONG minimum, CK_ULONG maximum);
CK_RV CheckUserPinLength(CK_ULONG length);
CK_RV CheckSoPinLength(CK_ULONG length);

// The same for a NUL-terminated PIN, read no further than one character
// past the maximum; a missing PIN is left to the caller.
CK_RV CheckPinText(const char *pin, CK_ULONG minimum, CK_ULONG maximum);
