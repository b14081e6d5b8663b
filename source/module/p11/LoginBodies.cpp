/*
 * Carries out token initialisation, setting and changing PINs, login and logout. The session-level
 * bodies find session and slot without a lock, then hold the slot lock for the rest of the call.
 * The session's state, read through the slot, decides which PIN is concerned and which code
 * refuses the call. Setting or changing a PIN ends with the token's flags written back through the
 * store; a user login ends with an encrypted copy of the token's cached PIN block kept in the
 * slot.
 */
#include <cstring>
#include <memory>

#include "core/ModuleConfig.h"
#include "core/SecureBuffer.h"
#include "p11/Impl.h"
#include "p11/LoginDialog.h"
#include "p11/PinLengthRules.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "objects/CP11ObjBase.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventNotifier.h"
#include "store/CStoreBase.h"

namespace {

// The warnings about remaining tries, cleared as a group once a new PIN is set, because they speak
// of the old one.
constexpr CK_FLAGS kUserPinBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// The session of a handle and its slot, unlocked.
struct FoundSession {
    // The shared pointer keeps the session object alive for the call even if the session is closed
    // meanwhile; the slot is a bare pointer.
    std::shared_ptr<CP11Session> session;
    CSlot *slot = nullptr;

    // When this is false, a session that is set means its slot is gone, and an empty one an
    // unknown handle; C_InitPIN and C_SetPIN return different codes for the two.
    bool Find(CK_SESSION_HANDLE handle)
    {
        QXCSP11Env *env = QXCSP11Env::Instance();
        session = env->GetSessionManager()->FindSession(handle);
        if (session)
            slot = env->GetSlotManager()->GetSlot(session->GetSlotId());
        return session && slot;
    }

    CK_STATE State() const
    {
        // Zeroed first: if nothing is filled in, the state reads 0, which is
        // CKS_RO_PUBLIC_SESSION.
        CK_SESSION_INFO info{};
        slot->GetSessionState(session->GetHandle(), &info);
        return info.state;
    }
};

bool IsUserState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// The user-type rules of C_Login. CKR_OK with *done set: a context login
// for a key that needs no PIN, granted at once.
CK_RV CheckLoginType(const FoundSession &found, CK_USER_TYPE userType, bool *done)
{
    // Read on each run, so the second check in ImplLogin sees a login that ended while it waited.
    const CK_STATE state = found.State();
    switch (userType) {
    case CKU_SO:
        // A read-only session cannot exist beside a security officer login, so this is tested
        // before who is logged in.
        if (QXCSP11Env::Instance()->GetSessionManager()->HasReadOnlySession(found.slot->GetSlotId()))
            return CKR_SESSION_READ_ONLY_EXISTS;
        if (state == CKS_RW_SO_FUNCTIONS)
            return CKR_USER_ALREADY_LOGGED_IN;
        if (IsUserState(state))
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        return CKR_OK;
    case CKU_USER:
        if (state == CKS_RW_SO_FUNCTIONS)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (IsUserState(state))
            return CKR_USER_ALREADY_LOGGED_IN;
        return CKR_OK;
    case CKU_CONTEXT_SPECIFIC: {
        if (!found.session->HasActiveKeyOperation())
            return CKR_OPERATION_NOT_INITIALIZED;
        std::shared_ptr<CP11ObjBase> key = found.session->GetActiveOperationKey();
        if (!key || !key->IsPrivate()) {
            found.session->SetContextLogin();
            *done = true;
            return CKR_OK;
        }
        // It confirms a logged-in user's operation: after a logout its
        // verify would open the card with no login left to end it.
        return IsUserState(state) ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
    }
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

// A wrong PIN, CKR_PIN_INCORRECT, raises kEventLoginFailed and a locked one its own event; the
// three codes excluded below raise none.
void AnnounceLoginFailure(CK_SLOT_ID slotId, CK_RV rv)
{
    if (rv == CKR_PIN_LOCKED)
        SlotEventNotifier locked(slotId, kEventPinLocked, 0);
    else if (rv != CKR_TOKEN_NOT_RECOGNIZED && rv != CKR_PIN_LEN_RANGE && rv != CKR_ARGUMENTS_BAD)
        SlotEventNotifier failed(slotId, kEventLoginFailed, 0);
}

bool InRange(CK_ULONG length, uint32_t min, uint32_t max) { return CheckPinLength(length, min, max) == CKR_OK; }

CK_TOKEN_INFO ReadTokenInfo(CSlot *slot)
{
    CK_TOKEN_INFO info{};
    CStoreBase *store = slot->GetStore();
    // A failed read yields all zeros rather than a half-filled struct, since the callers build the
    // flags they write back on this result.
    if (!store || store->GetTokenInfo(&info) != CKR_OK)
        info = CK_TOKEN_INFO{};
    return info;
}

CK_RV StoreFlags(CSlot *slot, CK_FLAGS flags)
{
    CStoreBase *store = slot->GetStore();
    return store ? store->SetTokenFlags(static_cast<uint32_t>(flags)) : CKR_TOKEN_NOT_RECOGNIZED;
}

} // namespace

CK_RV ImplInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    if (!pPin || ulPinLen == 0 || !pLabel)
        return CKR_ARGUMENTS_BAD;
    // Before anything is digested: the store re-creation verifies it first.
    if (CK_RV rv = CheckSoPinLength(ulPinLen); rv != CKR_OK)
        return rv;
    // No window is opened on this path, so the reserved value cannot stand for a typed PIN.
    if (IsDialogPin(pPin, ulPinLen))
        return CKR_PIN_INVALID;
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotID);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    // Declared outside the notifier's scope because the notifier is given its address; the scope
    // closes once InitToken has written the code. It starts as a failure, so leaving early would
    // not read as success.
    CK_RV result = CKR_GENERAL_ERROR;
    {
        SlotEventNotifier announce(slotID, kEventInitTokenBegin, 0, &result, kEventInitTokenDone, 0,
                                   kEventInitTokenFailed, 0);
        result = slot->InitToken(pPin, ulPinLen, pLabel);
    }
    return result;
}

CK_RV ImplInitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    FoundSession found;
    if (!found.Find(hSession))
        return found.session ? CKR_SLOT_ID_INVALID : CKR_SESSION_HANDLE_INVALID;
    CSlot *slot = found.slot;
    const CK_STATE state = found.State();
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    slot->RefreshObjects();
    // Read before the PIN is set: the flags stored at the end build on these.
    CK_TOKEN_INFO info = ReadTokenInfo(slot);
    // Tested ahead of the PIN arguments, so a caller who is not the security officer gets this
    // code whatever PIN is passed.
    if (state != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    // A PIN that C_Login would refuse would leave the token unusable.
    if (!pPin || !InRange(ulPinLen, g_ModuleConfig.UserPinMinLen, g_ModuleConfig.UserPinMaxLen))
        return pPin ? CKR_PIN_LEN_RANGE : CKR_ARGUMENTS_BAD;
    if (IsDialogPin(pPin, ulPinLen))
        return CKR_PIN_INVALID;
    // Fetched again, as the token seen before the lock may have gone while this call waited.
    CTokenBase *token = slot->GetToken();
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    rv = token->InitUserPin(slot->GetInitPinData(), pPin, ulPinLen);
    if (rv != CKR_OK)
        return rv;
    // The user is to replace a PIN the officer chose. For example, flags 0x5040C (count low and
    // locked among them) become 0x8040C.
    info.flags = (info.flags | CKF_USER_PIN_TO_BE_CHANGED) & ~kUserPinBits;
    rv = StoreFlags(slot, info.flags);
    // Announced even when the flags could not be stored: the token has its new PIN by now, and rv
    // still returns the store's error.
    SlotEventNotifier changed(slot->GetSlotId(), kEventPinChanged, 0);
    slot->UserPinChanged();
    return rv;
}

CK_RV ImplSetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen)
{
    FoundSession found;
    if (!found.Find(hSession))
        return found.session ? CKR_SLOT_ID_INVALID : CKR_SESSION_HANDLE_INVALID;
    CSlot *slot = found.slot;
    const CK_STATE state = found.State();
    if (!slot->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    slot->RefreshObjects();
    CK_TOKEN_INFO info = ReadTokenInfo(slot);

    // The state picks the PIN: an officer's session changes the officer's, a read-write user or
    // public session the user's, and a read-only session is refused.
    CK_USER_TYPE user = CKU_USER;
    uint32_t min = g_ModuleConfig.UserPinMinLen;
    uint32_t max = g_ModuleConfig.UserPinMaxLen;
    if (state == CKS_RW_SO_FUNCTIONS) {
        user = CKU_SO;
        min = g_ModuleConfig.SoPinMinLen;
        max = g_ModuleConfig.SoPinMaxLen;
    } else if (state != CKS_RW_USER_FUNCTIONS && state != CKS_RW_PUBLIC_SESSION) {
        return CKR_SESSION_READ_ONLY;
    }
    if (!pOldPin || !pNewPin)
        return CKR_ARGUMENTS_BAD;
    // The old PIN's length is checked too, so one that cannot fit is refused before the token is
    // asked.
    if (!InRange(ulNewLen, min, max) || !InRange(ulOldLen, min, max))
        return CKR_PIN_LEN_RANGE;
    // The reserved value asks for the PIN window at login: as the PIN itself
    // no program could log in with a typed PIN again.
    if (IsDialogPin(pNewPin, ulNewLen))
        return CKR_PIN_INVALID;
    CTokenBase *token = slot->GetToken();
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    uint16_t statusWord = 0;
    rv = token->ChangePin(user, pOldPin, ulOldLen, pNewPin, ulNewLen, &statusWord);
    const CK_FLAGS driverFlags = token->GetPinFlags();
    if (rv != CKR_OK) {
        // The driver's bits are added and none are cleared, and the slot is logged out. The caller
        // gets the code of the failed change, not that of these two calls.
        StoreFlags(slot, info.flags | driverFlags);
        slot->Logout();
        return rv;
    }
    SlotEventNotifier changed(slot->GetSlotId(), kEventPinChanged, 0);
    // The kept PIN is the old one: a C_SignFinal before the change event
    // logs this process out would spend a try on it, instead of asking.
    if (user == CKU_USER) {
        slot->ClearCachedPin();
        slot->UserPinChanged();
    }
    // Only the changed PIN's bits are cleared: a user change turns 0x9040C into 0x40C, while an
    // officer's change would leave those user bits standing.
    if (user == CKU_USER)
        info.flags = (info.flags & ~(kUserPinBits | CKF_USER_PIN_TO_BE_CHANGED)) | CKF_LOGIN_REQUIRED |
                     CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    else
        info.flags = (info.flags & ~(kSoPinBits | CKF_SO_PIN_TO_BE_CHANGED)) | CKF_LOGIN_REQUIRED |
                     CKF_TOKEN_INITIALIZED;
    return StoreFlags(slot, info.flags);
}

CK_RV ImplLogin(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    FoundSession found;
    if (!found.Find(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    if (!found.session->GetToken())
        return CKR_TOKEN_NOT_PRESENT;
    bool done = false;
    // Run once before the lock, so a login that is refused anyway does not wait for a slot that a
    // PIN window may hold.
    CK_RV rv = CheckLoginType(found, userType, &done);
    if (rv != CKR_OK || done)
        return rv;
    // Tested after the login type, because a context login for a key that needs no PIN may pass
    // none.
    if (!pPin)
        return CKR_ARGUMENTS_BAD;
    CSlot *slot = found.slot;
    rv = slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(slot);
    // Again with the slot held: another login may have ended while this
    // one waited for the slot (a PIN window keeps it for as long as it is
    // up), and its state must not be overwritten.
    rv = CheckLoginType(found, userType, &done);
    if (rv != CKR_OK || done)
        return rv;

    if (IsDialogPin(pPin, ulPinLen)) {
        // A failure here returns without AnnounceLoginFailure, which serves only PINs passed by
        // the caller.
        rv = LoginThroughDialog(slot, found.session.get(), userType);
        if (rv != CKR_OK)
            return rv;
    } else {
        rv = slot->Login(userType, pPin, ulPinLen);
        if (rv != CKR_OK) {
            AnnounceLoginFailure(slot->GetSlotId(), rv);
            return rv;
        }
    }

    CTokenBase *token = slot->GetToken();
    if (!token)
        return CKR_TOKEN_NOT_PRESENT;
    // Read for every user type, and a failure fails the call; for the security officer nothing is
    // stored from it.
    SecureBuffer block(16);
    rv = token->GetCachedPin(block.data());
    if (rv != CKR_OK)
        return rv;
    // Set only after the PIN is verified and the block read, so a failed attempt does not confirm
    // the key operation.
    if (userType == CKU_CONTEXT_SPECIFIC)
        found.session->SetContextLogin();
    if (userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC) {
        SecureBuffer encrypted(16);
        CK_ULONG length = 0;
        rv = slot->EncryptPin(block.data(), block.size(), encrypted.data(), &length);
        if (rv != CKR_OK)
            return rv;
        slot->StoreEncryptedPin(encrypted.data(), length);
        // The result is dropped: the login has succeeded by this point.
        slot->RefreshObjects();
    }
    return CKR_OK;
}

CK_RV ImplLogout(CK_SESSION_HANDLE hSession)
{
    FoundSession found;
    if (!found.Find(hSession))
        return CKR_SESSION_HANDLE_INVALID;
    CK_RV rv = found.slot->Lock();
    if (rv != CKR_OK)
        return rv;
    SlotLockHolder hold(found.slot);
    // Read with the slot held, so a logout that finished during the wait gives
    // CKR_USER_NOT_LOGGED_IN.
    const CK_STATE state = found.State();
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)
        return CKR_USER_NOT_LOGGED_IN;
    rv = found.slot->LogOutOfCard();
    // Logging out covers the whole slot, so context logins go for its sessions together, and only
    // once the card's logout has succeeded.
    if (rv == CKR_OK)
        QXCSP11Env::Instance()->GetSessionManager()->ForgetContextLogins(found.slot->GetSlotId());
    return rv;
}
