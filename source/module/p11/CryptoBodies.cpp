/*
 * Runs the four digest steps, each on a session that HeldSession finds by its handle and holds
 * until the body returns. A failed Take goes back to the caller as it is, and the session is not
 * touched.
 */
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "session/SessionOperations.h"

// The digest bodies work on the session alone: no initialised test, no
// refresh. The other families have files of their own.

CK_RV ImplDigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv : held.Session()->DigestInit(pMechanism);
}

CK_RV ImplDigest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    HeldSession held;
    // Naming kOpDigest lets Take do without the slot's lock when the session runs this digest in
    // software.
    CK_RV rv = held.Take(hSession, kOpDigest);
    return rv != CKR_OK ? rv : held.Session()->Digest(pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV ImplDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpDigest);
    return rv != CKR_OK ? rv : held.Session()->DigestUpdate(pPart, ulPartLen);
}

CK_RV ImplDigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpDigest);
    return rv != CKR_OK ? rv : held.Session()->DigestFinal(pDigest, pulDigestLen);
}
