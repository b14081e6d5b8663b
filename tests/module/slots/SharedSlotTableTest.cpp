/*
 * Checks a slot table that keeps its records in a byte area supplied by the caller. Each test lays
 * a table over a vector of its own, so no state passes between tests. Arrivals, removals and PIN
 * tries are addressed by slot number, while Record() takes a position counted from zero: slot 1 is
 * Record(0) here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "slots/SharedSlotTable.h"

namespace {
// Builds the record of a slot with its device present; the slot name follows from the number, so
// slot 2 gives "QX SLOT 2".
SharedSlotRecord Device(uint32_t slot, const char *device, uint32_t type = 4)
{
    return {slot, true, "QX SLOT " + std::to_string(slot), device, type};
}
} // namespace

TEST(SharedSlotTable, ArrivalsAppendOrUpdateAndRemovalsClear)
{
    std::vector<uint8_t> area(SharedSlotTable::kAreaSize);
    SharedSlotTable table(area.data(), area.size());
    table.Fill({{1, false, "QX SLOT 1", "", 0}});
    ASSERT_EQ(table.Count(), 1u);

    ASSERT_TRUE(table.RecordArrival(Device(1, "00000011")));
    ASSERT_TRUE(table.RecordArrival(Device(2, "00000022", 34)));
    ASSERT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.Record(1).DeviceType, 34u);

    ASSERT_TRUE(table.RecordRemoval(1));
    EXPECT_FALSE(table.RecordRemoval(1));  // already absent
    // A removal keeps the record and its slot name and type, and clears only presence and device
    // name.
    SharedSlotRecord gone = table.Record(0);
    EXPECT_FALSE(gone.DevicePresent);
    EXPECT_TRUE(gone.DeviceName.empty());
    EXPECT_EQ(gone.SlotName, "QX SLOT 1");
    EXPECT_EQ(gone.DeviceType, 4u);

    // Re-insertion into slot 1 updates its record in place.
    ASSERT_TRUE(table.RecordArrival(Device(1, "00000033")));
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.Record(0).DeviceName, "00000033");
}

TEST(SharedSlotTable, NeverGrowsPastElevenRecords)
{
    // The 16 bytes of 0xEE behind the table's area are a guard: a twelfth record written past the
    // end would change them.
    std::vector<uint8_t> area(SharedSlotTable::kAreaSize + 16, 0xEE);
    std::fill(area.begin(), area.begin() + SharedSlotTable::kAreaSize, 0);
    SharedSlotTable table(area.data(), SharedSlotTable::kAreaSize);
    for (uint32_t slot = 1; slot <= 11; ++slot)
        ASSERT_TRUE(table.RecordArrival(Device(slot, "0000abcd")));
    EXPECT_FALSE(table.RecordArrival(Device(12, "0000abcd")));
    EXPECT_EQ(table.Count(), 11u);
    for (size_t i = SharedSlotTable::kAreaSize; i < area.size(); ++i)
        EXPECT_EQ(area[i], 0xEE);
}

TEST(SharedSlotTable, DamagedCountIsBoundedAndSmallAreaRefused)
{
    std::vector<uint8_t> area(SharedSlotTable::kAreaSize);
    // The record count sits at the start of the area, so these bytes make it far larger than the
    // table can hold.
    area[0] = 0xFF;
    area[1] = 0xFF;
    SharedSlotTable table(area.data(), area.size());
    EXPECT_EQ(table.Count(), SharedSlotTable::kMaxRecords);

    SharedSlotTable tooSmall(area.data(), 100);
    EXPECT_FALSE(tooSmall.Valid());
    EXPECT_EQ(tooSmall.Count(), 0u);
    EXPECT_FALSE(tooSmall.RecordArrival(Device(1, "00000001")));
}

TEST(SharedSlotTable, PinTriesBelongToTheSlotsPresentDeviceAndGoWithIt)
{
    std::vector<uint8_t> area(SharedSlotTable::kAreaSize);
    SharedSlotTable table(area.data(), area.size());
    ASSERT_TRUE(table.RecordArrival(Device(1, "00000011")));
    ASSERT_TRUE(table.RecordArrival(Device(2, "00000022")));
    uint8_t tries[2] = {};
    EXPECT_FALSE(table.ReadPinTries(1, "00000011", tries));

    const uint8_t kept[2] = {0x53, 0x66};
    table.WritePinTries(1, "00000011", kept);
    ASSERT_TRUE(table.ReadPinTries(1, "00000011", tries));
    EXPECT_EQ(tries[0], 0x53);
    EXPECT_EQ(tries[1], 0x66);
    // Another slot, or another device (a prefix of the name too), has none.
    EXPECT_FALSE(table.ReadPinTries(2, "00000022", tries));
    // Seven characters of the eight-character name: a match on the prefix alone must not count.
    EXPECT_FALSE(table.ReadPinTries(1, "0000001", tries));
    EXPECT_FALSE(table.ReadPinTries(1, "00000012", tries));
    // Null forgets the kept tries, but only when the device name matches the slot's, so this call
    // changes nothing.
    table.WritePinTries(1, "00000099", nullptr);
    EXPECT_TRUE(table.ReadPinTries(1, "00000011", tries));
    EXPECT_EQ(table.Record(0).DeviceName, "00000011");

    table.WritePinTries(1, "00000011", nullptr);
    EXPECT_FALSE(table.ReadPinTries(1, "00000011", tries));

    // An arrival and a removal both forget them.
    table.WritePinTries(1, "00000011", kept);
    // The same name in the same slot still counts as a new arrival, even with no removal in
    // between.
    ASSERT_TRUE(table.RecordArrival(Device(1, "00000011")));
    EXPECT_FALSE(table.ReadPinTries(1, "00000011", tries));
    table.WritePinTries(1, "00000011", kept);
    ASSERT_TRUE(table.RecordRemoval(1));
    ASSERT_TRUE(table.RecordArrival(Device(1, "00000011")));
    EXPECT_FALSE(table.ReadPinTries(1, "00000011", tries));
}
