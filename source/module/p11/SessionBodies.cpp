/*
 * Opens, closes and describes sessions and draws random bytes, with the session manager keeping
 * the sessions themselves. Opening and closing all sessions of a slot first take the slot; random
 * generation takes the session, and through it reaches the slot and its driver. Held objects are
 * locals, so each early return gives them up.
 */
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

namespace {

bool Initialized(QXCSP11Env *env) { return env->GetP11Env()->IsInitialized(); }

} // namespace

CK_RV ImplOpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE_PTR phSession)
{
    // The module never calls back.
    (void)pApplication;
    (void)Notify;
    // PKCS#11 requires the serial flag on every open; a call without it gets CKR_ARGUMENTS_BAD
    // here.
    if (!(flags & CKF_SERIAL_SESSION) || !phSession)
        return CKR_ARGUMENTS_BAD;
    HeldSlot held;
    CK_RV rv = held.Take(slotID);
    if (rv != CKR_OK)
        return rv;
    CSlot *slot = held.Slot();
    // Refreshed before the token and store are examined, so the checks below judge the state after
    // the refresh.
    rv = slot->RefreshObjects();
    if (rv != CKR_OK)
        return rv;
    if (!slot->IsTokenPresent())
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot->IsTokenRecognized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    CStoreBase *store = slot->GetStore();
    if (!store || !store->IsInitialized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    CP11SessionManager *sessions = QXCSP11Env::Instance()->GetSessionManager();
    // While the SO is logged in, a read-only session is refused if this process already has a
    // read-write session on the slot. A request with CKF_RW_SESSION skips this test.
    if (slot->IsSOLoggedIn() && !(flags & CKF_RW_SESSION) && sessions->CountRwSessions(slotID) > 0)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return sessions->OpenSession(slotID, flags, phSession);
}

CK_RV ImplCloseSession(CK_SESSION_HANDLE hSession)
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    if (!Initialized(env))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return env->GetSessionManager()->CloseSession(hSession);
}

CK_RV ImplCloseAllSessions(CK_SLOT_ID slotID)
{
    HeldSlot held;
    CK_RV rv = held.Take(slotID);
    return rv != CKR_OK ? rv : QXCSP11Env::Instance()->GetSessionManager()->CloseAllSessions(slotID);
}

CK_RV ImplGetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    // Serves open sessions after C_Finalize too; takes no slot lock.
    std::shared_ptr<CP11Session> session = QXCSP11Env::Instance()->GetSessionManager()->FindSession(hSession);
    // The shared pointer keeps the session alive until its information is copied, even if another
    // thread closes it meanwhile.
    if (!session)
        return CKR_SESSION_HANDLE_INVALID;
    return session->GetSessionInfo(pInfo);
}

CK_RV ImplGenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    // A null buffer is accepted with length 0 only; such a call still has to pass the
    // initialisation and session checks below.
    if (!RandomData && ulRandomLen != 0)
        return CKR_ARGUMENTS_BAD;
    if (!Initialized(QXCSP11Env::Instance()))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    if (rv != CKR_OK)
        return rv;
    // Nothing asked, nothing for the token to do.
    if (ulRandomLen == 0)
        return CKR_OK;
    CSlot *slot = held.Slot();
    rv = slot->RefreshObjects();
    if (rv != CKR_OK)
        return rv;
    // Random bytes come from the token only.
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->GetToken())
        return CKR_GENERAL_ERROR;
    return slot->GetToken()->GenerateRandom(RandomData, ulRandomLen);
}
