#include "core/p11/LoginDialog.h"

#include <cstring>

bool IsDialogPin(const CK_UTF8CHAR *pin, CK_ULONG length)
{
    if (!pin || length != VARNEX_DIALOG_PIN_LEN)
        return false;
    CK_UTF8CHAR reserved[VARNEX_DIALOG_PIN_LEN];
    VarnexDialogPin(reserved);
    return std::memcmp(pin, reserved, sizeof reserved) == 0;
}

// The PIN window comes with the dialog bridge; until then nothing is sent.
CK_RV LoginThroughDialog(CSlot *, CP11Session *, CK_USER_TYPE) { return CKR_FUNCTION_NOT_SUPPORTED; }
