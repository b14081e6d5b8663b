/*
 * Checks PIN lengths against inclusive limits, which the user and SO variants read from the module
 * configuration at each call.
 */
#include "p11/PinLengthRules.h"

#include <cstring>

#include "core/ModuleConfig.h"

CK_RV CheckPinLength(CK_ULONG length, CK_ULONG minimum, CK_ULONG maximum)
{
    return length >= minimum && length <= maximum ? CKR_OK : CKR_PIN_LEN_RANGE;
}

CK_RV CheckUserPinLength(CK_ULONG length)
{
    return CheckPinLength(length, g_ModuleConfig.UserPinMinLen, g_ModuleConfig.UserPinMaxLen);
}

CK_RV CheckSoPinLength(CK_ULONG length)
{
    return CheckPinLength(length, g_ModuleConfig.SoPinMinLen, g_ModuleConfig.SoPinMaxLen);
}

CK_RV CheckPinText(const char *pin, CK_ULONG minimum, CK_ULONG maximum)
{
    if (!pin)
        return CKR_OK;
    // With a maximum of 16, a PIN of 40 characters measures 17, enough to be refused.
    return CheckPinLength(strnlen(pin, maximum + 1), minimum, maximum);
}
