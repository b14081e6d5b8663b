#include "p11/LoginDialog.h"

#include <cstring>

#include "p11/QXCSP11Env.h"
#include "drivers/dialog/DialogContext.h"
#include "session/CSession.h"
#include "slots/CSlot.h"

namespace {

// The login window is always shown in simplified Chinese.
constexpr uint32_t kLoginLanguage = 2052;

} // namespace

bool IsDialogPin(const CK_UTF8CHAR *pin, CK_ULONG length)
{
    if (!pin || length != VARNEX_DIALOG_PIN_LEN)
        return false;
    CK_UTF8CHAR reserved[VARNEX_DIALOG_PIN_LEN];
    VarnexDialogPin(reserved);
    return std::memcmp(pin, reserved, sizeof reserved) == 0;
}

CK_RV LoginThroughDialog(CSlot *slot, CP11Session *session, CK_USER_TYPE userType)
{
    CTokenBase *token = session ? session->GetToken() : nullptr;
    if (!slot || !token)
        return CKR_TOKEN_NOT_PRESENT;
    // The PIN of the user type being logged in: the user PIN must not open
    // a security-officer login.
    const CK_USER_TYPE verified = userType == CKU_SO ? CKU_SO : CKU_USER;
    DialogContext dialog(slot->GetSlotId(), token);
    const CK_RV rv = dialog.VerifyPin(kLoginLanguage, verified);
    if (rv != CKR_OK)
        return rv;
    // The session may have been closed while the window was up, from the
    // window's own event loop on this thread or by a thread that waits for
    // the slot: no login outlives it, nor what the verification left.
    if (!QXCSP11Env::Instance()->GetSessionManager()->FindSession(session->GetHandle())) {
        slot->LeaveCardUnverified();
        return CKR_SESSION_CLOSED;
    }
    return slot->CompleteLogin(userType);
}
