#pragma once

#include "objects/IObjectSlot.h"

// Turns a slot id into its slot's object view. The slot manager installs
// itself at start-up; tests install their own.
class IObjectSlotResolver {
public:
    virtual ~IObjectSlotResolver() = default;
    virtual IObjectSlot *FindSlot(CK_SLOT_ID slotId) = 0;
};

// Null uninstalls; the resolver must outlive its installation.
void SetObjectSlotResolver(IObjectSlotResolver *resolver);
// The slot of that id, or null when it is gone or nothing is installed.
IObjectSlot *FindObjectSlot(CK_SLOT_ID slotId);
