/*
 * Sends slot events through the slot manager, tying the closing event of an operation to the end
 * of a scope. Both constructors store the names and the extra value first, because Send builds its
 * record from these members, and then send in the body. Only the armed form sends again in the
 * destructor.
 */
#include "slots/SlotEventNotifier.h"

#include "p11/QXCSP11Env.h"

SlotEventNotifier::SlotEventNotifier(CK_SLOT_ID slotId, uint32_t code, uint32_t parameter, std::string deviceName,
                                     std::string slotName, uint32_t extra)
    : slotId_(slotId), deviceName_(std::move(deviceName)), slotName_(std::move(slotName)), extra_(extra)
{
    Send(code, parameter);
}

SlotEventNotifier::SlotEventNotifier(CK_SLOT_ID slotId, uint32_t beginCode, uint32_t beginParameter,
                                     const CK_RV *result, uint32_t successCode, uint32_t successParameter,
                                     uint32_t failureCode, uint32_t failureParameter, std::string deviceName,
                                     std::string slotName, uint32_t extra)
    : slotId_(slotId), armed_(true), result_(result), successCode_(successCode),
      successParameter_(successParameter), failureCode_(failureCode), failureParameter_(failureParameter),
      deviceName_(std::move(deviceName)), slotName_(std::move(slotName)), extra_(extra)
{
    Send(beginCode, beginParameter);
}

SlotEventNotifier::~SlotEventNotifier()
{
    if (!armed_)
        return;
    // The result is read through the pointer only now, so the caller's variable must be declared
    // before the notifier and outlive it; a null pointer counts as failure.
    if (result_ && *result_ == CKR_OK)
        Send(successCode_, successParameter_);
    else
        Send(failureCode_, failureParameter_);
}

void SlotEventNotifier::Send(uint32_t code, uint32_t parameter) const
{
    SlotEventRecord record;
    record.SlotId = static_cast<uint32_t>(slotId_);
    record.EventCode = code;
    record.Parameter = parameter;
    record.Extra = extra_;
    record.DeviceName = deviceName_;
    record.SlotName = slotName_;
    QXCSP11Env::Instance()->GetSlotManager()->SendNotify(record);
}
