/*
 * Carries a decryption from set-up to its last part. Each body takes the session through
 * HeldSession, whose destructor releases the locks on every return path, and then calls the
 * session's method of the same step. The steps after the set-up also pass their result to
 * EndFailedCrypt.
 */
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "session/SessionOperations.h"
#include "p11/LoginStateRules.h"

// The decryption bodies: the session, its slot held for the call, the
// login-state rule of the set-up and of the single-part call, and the
// session's operation.

CK_RV ImplDecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    // Needs the taken session, so it comes after Take and before the session sees the mechanism.
    if (rv == CKR_OK)
        rv = CheckKeyLoginRule(held, hSession, hKey);
    return rv != CKR_OK ? rv : held.Session()->DecryptInit(held.Session()->GetSlotId(), pMechanism, hKey);
}

CK_RV ImplDecrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpDecrypt);
    if (rv == CKR_OK)
        rv = CheckSessionLoginRule(held, hSession);
    if (rv != CKR_OK)
        return rv;
    rv = held.Session()->Decrypt(held.Session()->GetSlotId(), pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    // Reached only when the decryption itself ran: a refused Take or login rule returns earlier
    // and leaves the operation alone. The false marks the decrypting side; the encryption bodies
    // pass true.
    held.Session()->EndFailedCrypt(false, rv);
    return rv;
}

CK_RV ImplDecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                        CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpDecrypt);
    if (rv != CKR_OK)
        return rv;
    rv = held.Session()->DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    held.Session()->EndFailedCrypt(false, rv);
    return rv;
}

CK_RV ImplDecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpDecrypt);
    if (rv != CKR_OK)
        return rv;
    rv = held.Session()->DecryptFinal(pLastPart, pulLastPartLen);
    held.Session()->EndFailedCrypt(false, rv);
    return rv;
}
