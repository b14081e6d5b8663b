/*
 * Carries an encryption from set-up to its last part on a session held by HeldSession. The set-up
 * passes on the session's own slot id, as does the single-part call, so the caller never names a
 * slot. After the set-up, each step hands its result to EndFailedCrypt before returning it.
 */
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "session/SessionOperations.h"

// The encryption bodies: the session, its slot held for the call, and the
// session's operation; no login rule, no initialised test, no refresh.

CK_RV ImplEncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv : held.Session()->EncryptInit(held.Session()->GetSlotId(), pMechanism, hKey);
}

CK_RV ImplEncrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG_PTR pulEncryptedDataLen)
{
    HeldSession held;
    // kOpEncrypt lets Take choose the software path, which holds the session's call lock but not
    // the slot's lock.
    CK_RV rv = held.Take(hSession, kOpEncrypt);
    if (rv != CKR_OK)
        return rv;
    rv = held.Session()->Encrypt(held.Session()->GetSlotId(), pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    // Runs while the session is still held, so no other thread can get in between the failure and
    // its handling. The true marks the encrypting side.
    held.Session()->EndFailedCrypt(true, rv);
    return rv;
}

CK_RV ImplEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                        CK_ULONG_PTR pulEncryptedPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpEncrypt);
    if (rv != CKR_OK)
        return rv;
    rv = held.Session()->EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    held.Session()->EndFailedCrypt(true, rv);
    return rv;
}

CK_RV ImplEncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpEncrypt);
    if (rv != CKR_OK)
        return rv;
    rv = held.Session()->EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
    held.Session()->EndFailedCrypt(true, rv);
    return rv;
}
