#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "drivers/IPinTriesKeeper.h"

class CShareMemory;

// A slot's PIN retry bytes in its record of the shared slot table, under
// the table's lock: every process attached to the token reads what the
// card last said, whichever process asked it.
class SlotPinTries final : public IPinTriesKeeper {
public:
    void SetSlotId(uint32_t slotId) { slotId_ = slotId; }
    // The slot manager's table area; until it is set nothing is kept.
    void SetArea(CShareMemory *area) { area_ = area; }
    bool Shared() const { return area_ != nullptr; }

    bool Recall(const std::string &location, uint8_t tries[2]) override;
    void Keep(const std::string &location, const uint8_t *tries) override;

private:
    std::atomic<uint32_t> slotId_{0};
    std::atomic<CShareMemory *> area_{nullptr};
};
