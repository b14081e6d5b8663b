/*
 * Turns a session's state, read through the held slot, into the refusal a private-key call gets.
 * Both rules refuse the security officer before they consider a public session; only the key rule
 * looks at the key.
 */
#include "p11/LoginStateRules.h"

#include "slots/CSlot.h"

namespace {

// The state is written even on failure, so callers use it only after CKR_OK.
CK_RV ReadState(const HeldSession &held, CK_SESSION_HANDLE session, CK_STATE *state)
{
    CK_SESSION_INFO info = {};
    CK_RV rv = held.Slot()->GetSessionState(session, &info);
    *state = info.state;
    return rv;
}

bool IsPublic(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION; }

} // namespace

CK_RV CheckKeyLoginRule(const HeldSession &held, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
{
    // Read first, so an unreadable key reports its own error ahead of a login code.
    uint8_t token = 0;
    if (CK_RV rv = held.Session()->GetObjectBoolAttr(key, CKA_TOKEN, &token); rv != CKR_OK)
        return rv;
    CK_STATE state = 0;
    if (CK_RV rv = ReadState(held, session, &state); rv != CKR_OK)
        return rv;
    if (state == CKS_RW_SO_FUNCTIONS)
        return CKR_USER_TYPE_INVALID;
    if (token && IsPublic(state))
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV CheckSessionLoginRule(const HeldSession &held, CK_SESSION_HANDLE session)
{
    CK_STATE state = 0;
    if (CK_RV rv = ReadState(held, session, &state); rv != CKR_OK)
        return rv;
    if (state == CKS_RW_SO_FUNCTIONS)
        return CKR_USER_TYPE_INVALID;
    if (IsPublic(state))
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}
