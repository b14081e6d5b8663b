/*
 * Answers for a session's slot, token, state and current key, and stores a caller's extra data.
 * The slot is looked up by id at each use instead of being kept as a pointer, so one that has gone
 * shows up as null. The bits in active_ decide which key is current and whether extra data may be
 * set.
 */
#include "session/CSession.h"

#include "p11/QXCSP11Env.h"
#include "objects/CP11ObjBase.h"
#include "session/SessionOperations.h"
#include "session/SessionState.h"
#include "slots/CSlot.h"

namespace {

CSlot *SlotOf(CK_SLOT_ID slotId) { return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId); }

} // namespace

CSession::CSession(CK_SLOT_ID slotId, bool readWrite, CK_SESSION_HANDLE handle)
    : slotId_(slotId), readWrite_(readWrite), handle_(handle)
{
}

CSession::~CSession() = default;

CP11Session::~CP11Session() = default;

CTokenBase *CSession::GetToken() const
{
    CSlot *slot = SlotOf(slotId_);
    return slot ? slot->GetToken() : nullptr;
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO *info) const
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    // Called without the slot lock: only the slot's atomic login state is read.
    const CSlot *slot = SlotOf(slotId_);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    info->slotID = slotId_;
    info->state = SessionState(readWrite_, slot->GetLoginState());
    info->flags = CKF_SERIAL_SESSION | (readWrite_ ? CKF_RW_SESSION : 0);
    info->ulDeviceError = 0;
    return CKR_OK;
}

bool CSession::HasActiveKeyOperation() const
{
    // Compares the whole set, not single bits: kOpSign together with kOpExtraData gives false.
    return active_ == kOpEncrypt || active_ == kOpDecrypt || active_ == kOpSign;
}

std::shared_ptr<CP11ObjBase> CSession::GetActiveOperationKey() const
{
    if (active_ == kOpEncrypt || active_ == kOpDecrypt)
        return cryptKey_;
    if (active_ == kOpSign)
        return signKey_;
    return nullptr;
}

CK_RV CSession::SetExtraData(const uint8_t *data, uint64_t size)
{
    if (!MayStart(SessionStart::ExtraData, active_))
        return CKR_OPERATION_ACTIVE;
    if (!data && size)
        return CKR_ARGUMENTS_BAD;
    try {
        // Null data with size 0 passes the check above and empties the buffer.
        extraData_.assign(data, data + size);
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    }
    // Marked only once the copy has succeeded; bits already set stay set.
    SetActive(kOpExtraData);
    return CKR_OK;
}
