/*
 * Locks the shared slot table for each read or write of retry bytes and finds the record by slot
 * id and location.
 */
#include "slots/SlotPinTries.h"

#include "ipc/CShareMemory.h"
#include "slots/SharedSlotTable.h"

bool SlotPinTries::Recall(const std::string &location, uint8_t tries[2])
{
    // One load of the atomic, so the test, the lock and the access below use the same area.
    CShareMemory *area = area_;
    if (!area || area->Lock() != kServiceOk)
        return false;
    ShareMemoryLockHolder hold(area);
    if (!area->GetData())
        return false;
    return SharedSlotTable(area->GetData(), area->GetSize()).ReadPinTries(slotId_, location, tries);
}

void SlotPinTries::Keep(const std::string &location, const uint8_t *tries)
{
    CShareMemory *area = area_;
    if (!area || area->Lock() != kServiceOk)
        return;
    ShareMemoryLockHolder hold(area);
    if (area->GetData())
        SharedSlotTable(area->GetData(), area->GetSize()).WritePinTries(slotId_, location, tries);
}
