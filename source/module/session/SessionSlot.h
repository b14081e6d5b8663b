#pragma once

#include "pkcs11/varnex_pkcs11.h"

class CSlot;

// The slot of a session's slot id; null when it has gone.
CSlot *SessionSlot(CK_SLOT_ID slotId);
// A token is present, recognised and has its driver.
bool HasUsableToken(const CSlot &slot);
