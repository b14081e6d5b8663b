/*
 * Answers the token set-up, PIN and login calls with a fixed code, whatever the arguments.
 */
#include "core/p11/Impl.h"

// Not built yet: these entry points answer CKR_FUNCTION_NOT_SUPPORTED.

CK_RV ImplInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    (void)slotID;
    (void)pPin;
    (void)ulPinLen;
    (void)pLabel;
    // Nothing on the token is erased or labelled.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplInitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    (void)hSession;
    (void)pPin;
    (void)ulPinLen;
    // The PIN is not read, so its length is not held against the configured limits.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplSetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    (void)hSession;
    (void)pOldPin;
    (void)ulOldLen;
    (void)pNewPin;
    (void)ulNewLen;
    // The old PIN is not tested and the new one is not stored.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplLogin(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    (void)hSession;
    (void)userType;
    (void)pPin;
    (void)ulPinLen;
    // No login state changes, whichever user type is asked for.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplLogout(CK_SESSION_HANDLE hSession)
{
    (void)hSession;
    // Gives the same answer whether or not anyone is logged in.
    return CKR_FUNCTION_NOT_SUPPORTED;
}
