/*
 * Generates a key pair in two stages: early refusals on a session and slot that are not locked,
 * then the work under a HeldSession. The order of the early checks decides which code a caller
 * sees: library, handle, read-write session, user login. The second stage resolves the handle
 * again, refreshes the slot's objects, checks both templates and hands over to the slot.
 */
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "p11/QXCSP11Env.h"
#include "objects/TemplateShape.h"
#include "slots/CSlot.h"
#include "slots/CSlotManager.h"

CK_RV ImplGenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                          CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                          CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                          CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    if (!env->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::shared_ptr<CP11Session> session = env->GetSessionManager()->FindSession(hSession);
    if (!session)
        return CKR_SESSION_HANDLE_INVALID;
    // Whatever the templates ask, a pair needs a read-write session and the
    // user, checked before the slot is taken.
    if (!session->IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    CSlot *slot = env->GetSlotManager()->GetSlot(session->GetSlotId());
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    if (!slot->IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    HeldSession held;
    // A session closed since the checks above is refused here, as the handle is looked up afresh.
    CK_RV rv = held.Take(hSession);
    if (rv != CKR_OK)
        return rv;
    rv = held.Slot()->RefreshObjects();
    // The first failure ends the chain, so a bad public template is reported ahead of a bad
    // private one.
    if (rv == CKR_OK)
        rv = CheckTemplateShape(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    if (rv == CKR_OK)
        rv = CheckTemplateShape(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    if (rv != CKR_OK)
        return rv;
    return held.Slot()->GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                        pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey,
                                        held.Session());
}
