// The verification bodies, also with recovery: no login-state rule.
#include "p11/HeldSession.h"
#include "p11/Impl.h"

// The session is touched only once Take has succeeded; otherwise its error goes back unchanged.
// The slot ID comes from the held session, so it cannot disagree with the handle.
CK_RV ImplVerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv : held.Session()->VerifyInit(held.Session()->GetSlotId(), pMechanism, hKey);
}

// The verification's state is kept by the session, not here: each call takes the session anew and
// relies on what ImplVerifyInit set up in it.
CK_RV ImplVerify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv
                        : held.Session()->Verify(held.Session()->GetSlotId(), pData, ulDataLen, pSignature,
                                                 ulSignatureLen);
}

// Neither this nor ImplVerifyFinal passes a slot ID, unlike the init and single-part calls.
CK_RV ImplVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv : held.Session()->VerifyUpdate(pPart, ulPartLen);
}

// The session's verdict on the signature is returned as it is, so a caller sees the same code
// whether it comes from Take or from the check.
CK_RV ImplVerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv : held.Session()->VerifyFinal(pSignature, ulSignatureLen);
}

CK_RV ImplVerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv : held.Session()->VerifyRecoverInit(held.Session()->GetSlotId(), pMechanism, hKey);
}

// The signature is the input and pData the output; both pointers and the length go to the session
// unchecked.
CK_RV ImplVerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv
                        : held.Session()->VerifyRecover(held.Session()->GetSlotId(), pSignature, ulSignatureLen,
                                                        pData, pulDataLen);
}
