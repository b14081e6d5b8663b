#pragma once

#include "pkcs11/varnex_pkcs11.h"

class CP11Session;
class CSlot;

// C_Login with the reserved dialog PIN: the PIN typed in the module's window
// is verified on the token, then the slot's login bookkeeping runs
// (CSlot::CompleteLogin). Called with the slot held.
CK_RV LoginThroughDialog(CSlot *slot, CP11Session *session, CK_USER_TYPE userType);

// Whether a caller's PIN is the reserved dialog PIN.
bool IsDialogPin(const CK_UTF8CHAR *pin, CK_ULONG length);
