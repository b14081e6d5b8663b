/*
 * Keeps the slot records in a flat byte area shared between processes, turning them into
 * SharedSlotRecord values and back by fixed offsets. Lookups by slot id walk the records from the
 * first up to Count(), which bounds whatever count the area holds, so the walk stays inside.
 * Writers that add a record fill its bytes before they raise the count. The class takes no lock
 * itself; SlotPinTries, for one, holds the area's lock around its calls.
 */
#include "slots/SharedSlotTable.h"

#include <algorithm>
#include <cstring>

#include "core/ByteHelpers.h"

namespace {

constexpr size_t kSlotIdOffset = 0;
constexpr size_t kPresentOffset = 4;
constexpr size_t kCardLogoutsOffset = 8;
constexpr size_t kPinChangesOffset = 12;
constexpr size_t kSlotNameOffset = 52;
constexpr size_t kSlotNameSize = 33;
constexpr size_t kDeviceNameOffset = 85;
constexpr size_t kDeviceNameSize = 270;
constexpr size_t kDeviceTypeOffset = 356;
// In the reserved bytes 42 to 51: 1 when the two retry bytes after it hold
// what the card last said.
constexpr size_t kPinTriesKnownOffset = 42;
constexpr size_t kPinTriesOffset = 43;

std::string ReadText(const uint8_t *field, size_t size)
{
    // Without a terminator find returns the field's end, so the text is the whole field and
    // nothing past it is read.
    const uint8_t *nul = std::find(field, field + size, 0);
    return std::string(reinterpret_cast<const char *>(field), static_cast<size_t>(nul - field));
}

// Copies at most size - 1 characters and always terminates.
void WriteText(uint8_t *field, size_t size, const std::string &text)
{
    // Zeroing first gives the terminator and wipes the tail of a longer old text; in a 33-byte
    // field a 40-character name keeps its first 32.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void WriteU32(uint8_t *p, uint32_t value) { std::memcpy(p, &value, 4); }

} // namespace

size_t SharedSlotTable::Count() const
{
    if (!Valid())
        return 0;
    return std::min<size_t>(ReadUInt32(area_), kMaxRecords);
}

void SharedSlotTable::SetCount(size_t count) { WriteU32(area_, static_cast<uint32_t>(count)); }

SharedSlotRecord SharedSlotTable::Record(size_t index) const
{
    SharedSlotRecord record;
    if (index >= Count())
        return record;
    const uint8_t *p = RecordAt(index);
    record.SlotId = ReadUInt32(p + kSlotIdOffset);
    record.DevicePresent = p[kPresentOffset] != 0;
    record.SlotName = ReadText(p + kSlotNameOffset, kSlotNameSize);
    record.DeviceName = ReadText(p + kDeviceNameOffset, kDeviceNameSize);
    record.DeviceType = ReadUInt32(p + kDeviceTypeOffset);
    return record;
}

std::vector<SharedSlotRecord> SharedSlotTable::Records() const
{
    std::vector<SharedSlotRecord> records;
    for (size_t i = 0; i < Count(); ++i)
        records.push_back(Record(i));
    return records;
}

void SharedSlotTable::Write(size_t index, const SharedSlotRecord &record)
{
    uint8_t *p = RecordAt(index);
    // Both counters and the retry bytes sit in the cleared record, so a rewrite of an existing
    // slot resets them to 0.
    std::memset(p, 0, kRecordSize);
    WriteU32(p + kSlotIdOffset, record.SlotId);
    // A device without a name is stored as absent; DeviceRecord could not match it anyway.
    p[kPresentOffset] = record.DevicePresent && !record.DeviceName.empty() ? 1 : 0;
    WriteText(p + kSlotNameOffset, kSlotNameSize, record.SlotName);
    if (p[kPresentOffset])
        WriteText(p + kDeviceNameOffset, kDeviceNameSize, record.DeviceName);
    WriteU32(p + kDeviceTypeOffset, record.DeviceType);
}

void SharedSlotTable::Fill(const std::vector<SharedSlotRecord> &records)
{
    if (!Valid())
        return;
    size_t count = std::min(records.size(), kMaxRecords);
    for (size_t i = 0; i < count; ++i)
        Write(i, records[i]);
    // Set last: records left over from a longer table keep their bytes but lie past the count,
    // where no reader looks.
    SetCount(count);
}

bool SharedSlotTable::RecordArrival(const SharedSlotRecord &record)
{
    if (!Valid())
        return false;
    size_t count = Count();
    for (size_t i = 0; i < count; ++i) {
        // A known slot reuses its record, so repeated arrivals do not use up the table.
        if (ReadUInt32(RecordAt(i) + kSlotIdOffset) == record.SlotId) {
            Write(i, record);
            return true;
        }
    }
    if (count >= kMaxRecords)
        return false;
    Write(count, record);
    SetCount(count + 1);
    return true;
}

bool SharedSlotTable::RecordRemoval(uint32_t slotId)
{
    size_t count = Count();
    for (size_t i = 0; i < count; ++i) {
        uint8_t *p = RecordAt(i);
        if (ReadUInt32(p + kSlotIdOffset) == slotId && p[kPresentOffset]) {
            // Slot id, slot name, device type and both counters stay, so the slot keeps its record
            // for the next arrival.
            p[kPresentOffset] = 0;
            std::memset(p + kDeviceNameOffset, 0, kDeviceNameSize);
            // Three bytes from offset 42: the known flag and the two retry bytes at 43 and 44.
            std::memset(p + kPinTriesKnownOffset, 0, 3);
            return true;
        }
    }
    return false;
}

namespace {

size_t CounterOffset(SlotCounter counter)
{
    return counter == SlotCounter::CardLogouts ? kCardLogoutsOffset : kPinChangesOffset;
}

} // namespace

uint32_t SharedSlotTable::Counter(uint32_t slotId, SlotCounter counter) const
{
    for (size_t i = 0; i < Count(); ++i)
        if (ReadUInt32(RecordAt(i) + kSlotIdOffset) == slotId)
            return ReadUInt32(RecordAt(i) + CounterOffset(counter));
    return 0;
}

void SharedSlotTable::Increment(uint32_t slotId, SlotCounter counter)
{
    for (size_t i = 0; i < Count(); ++i) {
        uint8_t *p = RecordAt(i);
        if (ReadUInt32(p + kSlotIdOffset) == slotId) {
            // Unsigned arithmetic: 4294967295 goes to 0, which still differs from the value a
            // reader last saw.
            WriteU32(p + CounterOffset(counter), ReadUInt32(p + CounterOffset(counter)) + 1);
            return;
        }
    }
}

uint8_t *SharedSlotTable::DeviceRecord(uint32_t slotId, const std::string &deviceName) const
{
    // A name of 270 or more characters could not have been stored whole with its terminator, and
    // the bound keeps the index of the terminator check inside the field.
    if (deviceName.empty() || deviceName.size() >= kDeviceNameSize)
        return nullptr;
    const size_t count = Count();
    for (size_t i = 0; i < count; ++i) {
        uint8_t *p = RecordAt(i);
        if (ReadUInt32(p + kSlotIdOffset) != slotId || !p[kPresentOffset])
            continue;
        // The byte after the name must be the terminator, or "0010" would match a stored
        // "00100000".
        const bool same = std::memcmp(p + kDeviceNameOffset, deviceName.data(), deviceName.size()) == 0 &&
                          p[kDeviceNameOffset + deviceName.size()] == 0;
        return same ? p : nullptr;
    }
    return nullptr;
}

bool SharedSlotTable::ReadPinTries(uint32_t slotId, const std::string &deviceName, uint8_t tries[2]) const
{
    const uint8_t *p = DeviceRecord(slotId, deviceName);
    if (!p || p[kPinTriesKnownOffset] != 1)
        return false;
    tries[0] = p[kPinTriesOffset];
    tries[1] = p[kPinTriesOffset + 1];
    return true;
}

void SharedSlotTable::WritePinTries(uint32_t slotId, const std::string &deviceName, const uint8_t *tries)
{
    uint8_t *p = DeviceRecord(slotId, deviceName);
    if (!p)
        return;
    p[kPinTriesKnownOffset] = tries ? 1 : 0;
    p[kPinTriesOffset] = tries ? tries[0] : 0;
    p[kPinTriesOffset + 1] = tries ? tries[1] : 0;
}
