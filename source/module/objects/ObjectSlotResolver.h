#pragma once

#include "objects/IObjectSlot.h"

// Turns a slot id into its slot's object view. The slot manager installs
// itself at start-up; tests install their own.
class IObjectSlotResolver {
public:
    virtual ~IObjectSlotResolver() = default;
    virtual IObjectSlot *FindSlot(CK_SLOT_ID slotId) = 0;
};

// Installs a resolver and answers the one it replaces; null uninstalls. The
// resolver must outlive its installation.
IObjectSlotResolver *SetObjectSlotResolver(IObjectSlotResolver *resolver);
// Uninstalls the resolver only when it is the one installed.
void RemoveObjectSlotResolver(IObjectSlotResolver *resolver);
// The slot of that id, or null when it is gone or nothing is installed.
IObjectSlot *FindObjectSlot(CK_SLOT_ID slotId);
