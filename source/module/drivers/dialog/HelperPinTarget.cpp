/*
 * Serves the PIN channel from the module's shared slot and session managers. A slot is looked up
 * by id on each call, so no pointer outlives it. A login runs under a slot lock taken here, while
 * a PIN change goes through the Impl entry points in a session opened just for it.
 */
#include "drivers/dialog/HelperPinTarget.h"

#include "p11/Impl.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "drivers/PinInfo.h"
#include "slots/CSlot.h"

bool SlotHelperPinTarget::HasSlot(uint64_t slotId)
{
    return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId) != nullptr;
}

IHelperPinTarget::LoginAttempt SlotHelperPinTarget::LoginUser(uint64_t slotId, const SecureBuffer &pin)
{
    LoginAttempt attempt;
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId);
    if (!slot)
        return attempt;
    attempt.slotFound = true;
    attempt.rv = slot->Lock();
    if (attempt.rv != CKR_OK)
        return attempt;
    // Made only after Lock has succeeded, so the early return above leaves no lock to give back.
    SlotLockHolder hold(slot);
    attempt.rv = slot->Login(CKU_USER, pin.data(), pin.size());
    CTokenBase *token = slot->GetToken();
    attempt.tokenPresent = slot->IsTokenPresent() && token != nullptr;
    switch (attempt.rv) {
    case CKR_PIN_INCORRECT: {
        PinInfo info{};
        // The presence test comes first because token may be null. When nothing is read, info
        // stays zeroed, and triesKnown tells that 0 from a real count of 0.
        attempt.triesKnown = attempt.tokenPresent && token->GetPinInfo(&info) == CKR_OK;
        attempt.userTriesLeft = info.UserTriesLeft;
        break;
    }
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_LOCKED:
        break;
    default:
        // Reached on success and on errors other than the PIN ones above; its result stays apart
        // from the login's rv.
        attempt.refresh = slot->RefreshObjects();
        break;
    }
    return attempt;
}

CK_ULONG SlotHelperPinTarget::CountSessions(uint64_t slotId)
{
    return QXCSP11Env::Instance()->GetSessionManager()->CountSessions(slotId);
}

CK_RV SlotHelperPinTarget::ChangeUserPin(uint64_t slotId, const SecureBuffer &oldPin, const SecureBuffer &newPin)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = ImplOpenSession(slotId, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        return rv;
    // The entry point's buffers are not const; it gets copies.
    SecureBuffer oldCopy = oldPin;
    SecureBuffer newCopy = newPin;
    rv = ImplSetPIN(session, oldCopy.data(), oldCopy.size(), newCopy.data(), newCopy.size());
    ImplCloseSession(session);
    return rv;
}
