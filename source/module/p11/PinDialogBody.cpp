// The vendor operation that changes the user PIN in the dialog
// framework's change-PIN window.
#include "p11/AuxBodies.h"
#include "p11/AuxSlotAccess.h"
#include "drivers/CTokenBase.h"
#include "drivers/dialog/DialogContext.h"
#include "drivers/dialog/DialogLanguage.h"
#include "session/CSession.h"
#include "slots/CSlot.h"
#include "slots/SlotEventCode.h"
#include "slots/SlotEventNotifier.h"

namespace {

constexpr CK_FLAGS kUserPinStatus =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
constexpr CK_FLAGS kUserPinSet = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

} // namespace

// The slot stays held while the window is open: the other users of the
// slot wait until it has closed.
CK_RV AuxChangeUserPinWithDialog(CK_SESSION_HANDLE hSession)
{
    std::shared_ptr<CP11Session> session = FindAuxSession(hSession);
    if (!session)
        return CKR_SESSION_HANDLE_INVALID;
    AuxHeldSlot held;
    if (CK_RV rv = held.Take(session->GetSlotId(), CKR_TOKEN_NOT_PRESENT, AuxNeed::Driver); rv != CKR_OK)
        return rv;
    CSlot *slot = held.Slot();
    // The flags as every process last wrote them, since they are written back.
    static_cast<void>(slot->RefreshObjects());
    const CK_FLAGS flags = held.TokenFlags();

    DialogContext dialog(slot->GetSlotId(), slot->GetToken());
    const CK_RV rv = dialog.ChangePin(static_cast<uint32_t>(DetectLanguageId()));
    if (rv == CKR_OK) {
        SlotEventNotifier changed(slot->GetSlotId(), kEventPinChanged, 0);
        slot->UserPinChanged();
        return held.StoreTokenFlags((flags & ~kUserPinStatus) | kUserPinSet);
    }
    if (rv == CKR_CANCEL)
        return rv;
    held.KeepPinFlags();
    slot->Logout();
    return rv;
}
