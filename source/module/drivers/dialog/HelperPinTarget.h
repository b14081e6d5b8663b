#pragma once

#include <cstdint>

#include "core/SecureBuffer.h"
#include "pkcs11/varnex_pkcs11.h"

// What the helper-application PIN channel asks of the slot it serves: the
// user login with a received PIN and the change of the initial user PIN.
// SlotHelperPinTarget is the module's own; tests put in theirs.
class IHelperPinTarget {
public:
    // One user login, run with the slot held from the login to the refresh.
    struct LoginAttempt {
        bool slotFound = false;
        CK_RV rv = CKR_GENERAL_ERROR;
        // After the login.
        bool tokenPresent = false;
        // Read after a wrong PIN only.
        bool triesKnown = false;
        uint8_t userTriesLeft = 0;
        // The object refresh that follows a login that did not fail on the
        // PIN itself.
        CK_RV refresh = CKR_OK;
    };

    virtual ~IHelperPinTarget() = default;

    virtual bool HasSlot(uint64_t slotId) = 0;
    virtual LoginAttempt LoginUser(uint64_t slotId, const SecureBuffer &pin) = 0;
    virtual CK_ULONG CountSessions(uint64_t slotId) = 0;
    // Opens a read-write session on the slot, changes the user PIN from
    // oldPin to newPin in it and closes it again: the first failure, or the
    // result of the change.
    virtual CK_RV ChangeUserPin(uint64_t slotId, const SecureBuffer &oldPin, const SecureBuffer &newPin) = 0;
};

// The module's slots and sessions.
class SlotHelperPinTarget : public IHelperPinTarget {
public:
    bool HasSlot(uint64_t slotId) override;
    LoginAttempt LoginUser(uint64_t slotId, const SecureBuffer &pin) override;
    CK_ULONG CountSessions(uint64_t slotId) override;
    CK_RV ChangeUserPin(uint64_t slotId, const SecureBuffer &oldPin, const SecureBuffer &newPin) override;
};
