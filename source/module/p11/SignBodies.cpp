// The signing bodies, also with recovery. C_SignInit and C_Sign apply the
// login-state rules; C_SignFinal makes sure the kept user PIN still
// verifies before the signature is made.
#include "core/SecureBuffer.h"
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "p11/LoginStateRules.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "drivers/dialog/DialogContext.h"
#include "session/SessionOperations.h"
#include "slots/CSlot.h"

namespace {

// The PIN window's language, whatever the token model.
constexpr uint32_t kPinWindowLanguage = 2052;
constexpr size_t kPinBlockLength = 16;

// The PIN just verified in the window becomes the kept PIN, as at C_Login:
// the old one no longer verifies, and re-checking it would cost a try at
// every later signature.
void KeepVerifiedPin(CSlot *slot, CTokenBase *token)
{
    SecureBuffer block(kPinBlockLength);
    SecureBuffer encrypted(kPinBlockLength);
    CK_ULONG length = 0;
    if (token->GetCachedPin(block.data()) == CKR_OK &&
        slot->EncryptPin(block.data(), block.size(), encrypted.data(), &length) == CKR_OK) {
        slot->StoreEncryptedPin(encrypted.data(), length);
        return;
    }
    slot->ClearCachedPin();
}

// Silent re-verification of the kept PIN, else the PIN window. Only while
// the user is logged in does the kept PIN count: after a logout or an
// expired login the user is asked.
CK_RV RecheckUserPin(HeldSession &held)
{
    CSlot *slot = held.Slot();
    if (slot->ReverifyCachedPin() == CKR_OK)
        return CKR_OK;
    CTokenBase *token = held.Session()->GetToken();
    if (!token)
        return CKR_DEVICE_REMOVED;
    CK_RV rv;
    {
        DialogContext dialog(slot->GetSlotId(), token);
        rv = dialog.VerifyPin(kPinWindowLanguage);
    }
    if (rv != CKR_OK) {
        slot->ClearCachedPin();
        return rv;
    }
    // The session may have been closed while the window was up, from the
    // window's own event loop on this thread: no signature and no login for
    // it, nor a kept PIN that failed.
    if (!QXCSP11Env::Instance()->GetSessionManager()->FindSession(held.Session()->GetHandle())) {
        if (slot->IsUserLoggedIn())
            slot->ClearCachedPin();
        else
            slot->LeaveCardUnverified();
        return CKR_SESSION_CLOSED;
    }
    // A failed bookkeeping step does not stop the signature.
    (void)slot->CompleteLogin(CKU_USER);
    KeepVerifiedPin(slot, token);
    return CKR_OK;
}

} // namespace

CK_RV ImplSignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    if (rv == CKR_OK)
        rv = CheckKeyLoginRule(held, hSession, hKey);
    return rv != CKR_OK ? rv : held.Session()->SignInit(held.Session()->GetSlotId(), pMechanism, hKey);
}

CK_RV ImplSign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpSign);
    if (rv == CKR_OK)
        rv = CheckSessionLoginRule(held, hSession);
    return rv != CKR_OK ? rv
                        : held.Session()->Sign(held.Session()->GetSlotId(), pData, ulDataLen, pSignature,
                                               pulSignatureLen);
}

CK_RV ImplSignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession, kOpSign);
    return rv != CKR_OK ? rv : held.Session()->SignUpdate(pPart, ulPartLen);
}

CK_RV ImplSignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    if (rv != CKR_OK)
        return rv;
    if (!pulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    // As at C_Sign: the officer signs nothing, and the window's user login
    // would replace the officer's.
    if (held.Slot()->IsSOLoggedIn())
        return CKR_USER_TYPE_INVALID;
    // A length query, or an operation the session would refuse anyway,
    // asks for no PIN.
    if (pSignature && (held.Session()->GetActiveOperations() & kOpSign)) {
        rv = RecheckUserPin(held);
        if (rv != CKR_OK)
            return rv;
    }
    return held.Session()->SignFinal(pSignature, pulSignatureLen);
}

CK_RV ImplSignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv : held.Session()->SignRecoverInit(held.Session()->GetSlotId(), pMechanism, hKey);
}

CK_RV ImplSignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    return rv != CKR_OK ? rv
                        : held.Session()->SignRecover(held.Session()->GetSlotId(), pData, ulDataLen, pSignature,
                                                      pulSignatureLen);
}
