#pragma once

#include "p11/HeldSession.h"

// The login-state rules in front of the private-key operations; each runs
// on a held session, under its slot lock.

// C_DecryptInit, C_SignInit: the key's CKA_TOKEN is read (its error
// returned); a security officer gets CKR_USER_TYPE_INVALID, a token key in
// a public session CKR_USER_NOT_LOGGED_IN. A session key may start in a
// public session.
CK_RV CheckKeyLoginRule(const HeldSession &held, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);

// C_Decrypt, C_Sign: a security officer gets CKR_USER_TYPE_INVALID, a
// public session CKR_USER_NOT_LOGGED_IN whatever the key.
CK_RV CheckSessionLoginRule(const HeldSession &held, CK_SESSION_HANDLE session);
