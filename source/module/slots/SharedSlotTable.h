#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One record of the shared slot table as the slot manager reads it.
struct SharedSlotRecord {
    uint32_t SlotId = 0;
    bool DevicePresent = false;
    std::string SlotName;
    std::string DeviceName;  // "%08lx" location id; empty while no device
    uint32_t DeviceType = 0;
};

// View of the 4096-byte shared slot table: u32 record count, then 360-byte
// records. The view never reads or writes past the area, and the table never
// holds more than the 11 records that fit.
// CardLogouts: how often a process logged out and left the card
// unverified; a logged-in process that finds the count changed at its next
// lock verifies again. PinChanges: how often the user PIN changed; a PIN
// kept from before is never tried on the card.
enum class SlotCounter { CardLogouts, PinChanges };

class SharedSlotTable {
public:
    static constexpr size_t kAreaSize = 4096;
    static constexpr size_t kRecordSize = 360;
    static constexpr size_t kMaxRecords = (kAreaSize - 4) / kRecordSize;  // 11

    SharedSlotTable(uint8_t *area, size_t size) : area_(area), size_(size) {}

    bool Valid() const { return area_ && size_ >= kAreaSize; }

    // The stored count, bounded by what fits.
    size_t Count() const;
    SharedSlotRecord Record(size_t index) const;
    std::vector<SharedSlotRecord> Records() const;

    // Replaces the whole table.
    void Fill(const std::vector<SharedSlotRecord> &records);

    // A device arrived in a slot: updates the slot's record or appends one.
    // False when the table is full and the slot has no record.
    bool RecordArrival(const SharedSlotRecord &record);

    // The device of a slot went: the first present record of the slot is
    // marked absent and its device name cleared. False when none.
    bool RecordRemoval(uint32_t slotId);

    // Counts of what the processes of a slot did to its card; 0 for a slot
    // without a record, and a new record starts at 0.
    uint32_t Counter(uint32_t slotId, SlotCounter counter) const;
    void Increment(uint32_t slotId, SlotCounter counter);
    // The PIN retry bytes (user, security officer) last read from or told
    // by the card of the slot's present device, kept in the record's
    // reserved bytes so that every process has them. An arrival or a
    // removal forgets them. False when unknown, or when the slot's device
    // is not the one named.
    bool ReadPinTries(uint32_t slotId, const std::string &deviceName, uint8_t tries[2]) const;
    // Keeps them (tries), or forgets them (null); nothing for a slot whose
    // present device is another.
    void WritePinTries(uint32_t slotId, const std::string &deviceName, const uint8_t *tries);

private:
    uint8_t *RecordAt(size_t index) const { return area_ + 4 + index * kRecordSize; }
    // The present record of the slot when it holds that device, else null.
    uint8_t *DeviceRecord(uint32_t slotId, const std::string &deviceName) const;
    void Write(size_t index, const SharedSlotRecord &record);
    void SetCount(size_t count);

    uint8_t *area_;
    size_t size_;
};
