#pragma once

#include "objects/ObjectSlotResolver.h"
#include "slots/CSlot.h"

// Makes the objects of a test find the slot the test works with (two slots
// of one id can stand for two processes). Install it after the module
// environment has started, whose slot manager installs itself.
class CurrentSlotResolver : public IObjectSlotResolver {
public:
    CurrentSlotResolver() : previous_(SetObjectSlotResolver(this)) {}
    ~CurrentSlotResolver() override { SetObjectSlotResolver(previous_); }
    CurrentSlotResolver(const CurrentSlotResolver &) = delete;
    CurrentSlotResolver &operator=(const CurrentSlotResolver &) = delete;

    IObjectSlot *FindSlot(CK_SLOT_ID slotId) override { return slot && slotId == slot->GetSlotId() ? slot : nullptr; }

    CSlot *slot = nullptr;

private:
    IObjectSlotResolver *previous_;
};
