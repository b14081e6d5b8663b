/*
 * Holds the session-level bodies for digests, signatures and verification. A digest call takes its
 * session through a local HeldSession and forwards the arguments to it; the signing and verifying
 * bodies touch no session at all.
 */
#include "core/p11/HeldSession.h"
#include "core/p11/Impl.h"

// The digest bodies work on the session alone: no initialised test, no
// refresh. The other families are not built yet and answer
// CKR_FUNCTION_NOT_SUPPORTED.

CK_RV ImplDigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    // A local holder covers the whole call: the return value is computed before the holder is
    // destroyed.
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    // When Take fails, its code is returned as it is and the session is not used.
    return rv != CKR_OK ? rv : held.Session()->DigestInit(pMechanism);
}

CK_RV ImplDigest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    // The arguments go on unchecked, so null pointers and short buffers are for the session to
    // judge.
    return rv != CKR_OK ? rv : held.Session()->Digest(pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV ImplDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    // Each part takes the session anew. The running digest therefore has to live in the session,
    // not in this body.
    return rv != CKR_OK ? rv : held.Session()->DigestUpdate(pPart, ulPartLen);
}

CK_RV ImplDigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    // Goes through the same steps as the other digest calls, so the holder does not outlast the
    // last one either.
    return rv != CKR_OK ? rv : held.Session()->DigestFinal(pDigest, pulDigestLen);
}

CK_RV ImplSignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    (void)hSession;
    (void)pMechanism;
    (void)hKey;
    // The handle is not looked up, so an invalid session gets this same code. Nothing is started
    // that a later call could continue.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplSign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    (void)hSession;
    (void)pData;
    (void)ulDataLen;
    (void)pSignature;
    (void)pulSignatureLen;
    // The length is not written, so a caller asking for the signature size must look at the return
    // code first.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplSignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    (void)hSession;
    (void)pPart;
    (void)ulPartLen;
    // The part is neither read nor kept.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplSignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    (void)hSession;
    (void)pSignature;
    (void)pulSignatureLen;
    // Neither the buffer nor its length is changed.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplSignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    (void)hSession;
    (void)pMechanism;
    (void)hKey;
    // The mechanism and key are not examined, so this code says nothing about whether they fit
    // each other.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplSignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    (void)hSession;
    (void)pData;
    (void)ulDataLen;
    (void)pSignature;
    (void)pulSignatureLen;
    // The output stays as the caller left it.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplVerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    (void)hSession;
    (void)pMechanism;
    (void)hKey;
    // No key is bound to the session here.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplVerify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    (void)hSession;
    (void)pData;
    (void)ulDataLen;
    (void)pSignature;
    (void)ulSignatureLen;
    // The signature is not compared with anything: this code means no check was made, not that the
    // signature is wrong.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    (void)hSession;
    (void)pPart;
    (void)ulPartLen;
    // No data is gathered for a final check.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplVerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    (void)hSession;
    (void)pSignature;
    (void)ulSignatureLen;
    // As in ImplVerify, callers must not read this as a verdict on the signature.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplVerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    (void)hSession;
    (void)pMechanism;
    (void)hKey;
    // The session stays as it was.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplVerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    (void)hSession;
    (void)pSignature;
    (void)ulSignatureLen;
    (void)pData;
    (void)pulDataLen;
    // No data is recovered, and pulDataLen keeps its old value.
    return CKR_FUNCTION_NOT_SUPPORTED;
}
