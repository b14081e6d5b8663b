/*
 * Answers the session calls and the random generator with a fixed code and uses none of their
 * arguments.
 */
#include "core/p11/Impl.h"

// Not built yet: these entry points answer CKR_FUNCTION_NOT_SUPPORTED.

CK_RV ImplOpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    (void)slotID;
    (void)flags;
    (void)pApplication;
    (void)Notify;
    (void)phSession;
    // No session is made, phSession is not written, and the notify callback is not kept.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplCloseSession(CK_SESSION_HANDLE hSession)
{
    (void)hSession;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplCloseAllSessions(CK_SLOT_ID slotID)
{
    (void)slotID;
    // The slot id is not tested.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplGetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    (void)hSession;
    (void)pInfo;
    // The info record is not filled in.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplGenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    (void)hSession;
    (void)RandomData;
    (void)ulRandomLen;
    // The buffer receives no random bytes, so its content must not be used as such.
    return CKR_FUNCTION_NOT_SUPPORTED;
}
