/*
 * Finds a slot through the QXCSP11Env singleton anew on each call and tests its token.
 */
#include "session/SessionSlot.h"

#include "p11/QXCSP11Env.h"
#include "slots/CSlot.h"

CSlot *SessionSlot(CK_SLOT_ID slotId) { return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId); }

bool HasUsableToken(const CSlot &slot)
{
    return slot.IsTokenPresent() && slot.IsTokenRecognized() && slot.GetToken() != nullptr;
}
