#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/ByteHelpers.h"
#include "ipc/CShareMem.h"
#include "ipc/CShareMemory.h"
#include "ipc/IpcNames.h"
#include "support/IpcModes.h"
#include "support/peer/PeerProcess.h"

namespace {

constexpr uint64_t kSlotTableSize = 4096;
constexpr uint64_t kRegion1 = 12 + kSlotTableSize; // region of slot 1
// Data of areas 0, 1 and 2 in a region whose areas have these sizes.
constexpr uint64_t kAreaSizes[3] = {1000, 2000, 3000};
constexpr uint64_t kAreaData[3] = {13 + 12, 13 + 12 + 1000 + 12, 13 + 12 + 1000 + 12 + 2000 + 12};

std::string AreaName(unsigned slot, unsigned area)
{
    char suffix[32];
    snprintf(suffix, sizeof suffix, "_%X_%X", slot, area);
    return IpcObjectName(suffix);
}

// Removes the segment and the semaphores these tests make, once nothing of
// the process has them open, so that the next test of the process finds
// every segment absent.
void RemoveShareMemoryObjects()
{
    RemoveIpcObjects(IpcNamePrefix() + "_shm");
    RemoveIpcObjects(IpcNamePrefix() + "_mtx");
    RemoveIpcObjects(IpcObjectName("_slotmgr_mtx"));
    for (unsigned slot = 0; slot <= CShareMemory::kSlotRegions + 1; ++slot)
        for (unsigned area = 0; area < 3; ++area)
            RemoveIpcObjects(AreaName(slot, area) + "_mtx");
}

class ShareMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(table_.Create(IpcObjectName("_slotmgr"), kSlotTableSize), 0u); }
    void TearDown() override
    {
        table_.Close();
        RemoveShareMemoryObjects();
    }
    uint8_t *Segment() { return CShareMem::Instance().GetAddress(); }

    CShareMemory table_;
};

TEST_F(ShareMemoryTest, SlotTableMakesAnOwnerOnlySegmentWithItsHeader)
{
    uint64_t size = 0;
    EXPECT_EQ(ShmMode(IpcNamePrefix() + "_shm", &size), 0600);
    EXPECT_EQ(size, 659468u);
    EXPECT_EQ(SemMode(IpcNamePrefix() + "_mtx"), 0600);
    EXPECT_EQ(SemMode(IpcObjectName("_slotmgr_mtx")), 0600);
    const uint8_t expected[12] = {1, 0, 3, 2, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(Segment(), expected, 12), 0);
    EXPECT_EQ(table_.GetData(), Segment() + 12);
    EXPECT_EQ(table_.GetSize(), kSlotTableSize);

    // Same size again attaches; another size is refused and invalidates.
    CShareMemory same, other;
    EXPECT_EQ(same.Create(IpcObjectName("_slotmgr"), kSlotTableSize), 0u);
    EXPECT_EQ(same.GetData(), table_.GetData());
    EXPECT_EQ(other.Create(IpcObjectName("_slotmgr"), 100), 3u);
    EXPECT_EQ(Segment()[0], 0);
}

TEST_F(ShareMemoryTest, SlotAreasFollowTheRegionTable)
{
    CShareMemory area1;
    EXPECT_EQ(area1.Create(AreaName(2, 1), 100), 3u) << "area 1 before area 0";

    CShareMemory area0;
    ASSERT_EQ(area0.Create(AreaName(1, 0), 1000), 0u);
    const uint8_t *table = Segment() + kRegion1;
    EXPECT_EQ(ReadUInt32(table), 1000u);
    EXPECT_EQ(table[12], 0xE8 ^ 0x03);
    EXPECT_EQ(table[13], 1);
    EXPECT_EQ(table[14], 1);
    EXPECT_EQ(table[15], 0);
    EXPECT_EQ(area0.GetData(), Segment() + kRegion1 + 25);

    // 40000 + 25487 + 49 fills a region exactly; one byte more does not fit.
    CShareMemory big0, big1, tooBig;
    ASSERT_EQ(big0.Create(AreaName(3, 0), 40000), 0u);
    uint8_t before[13];
    std::memcpy(before, Segment() + kRegion1 + 2 * 65536, 13);
    EXPECT_EQ(tooBig.Create(AreaName(3, 1), 25488), 3u);
    EXPECT_EQ(std::memcmp(before, Segment() + kRegion1 + 2 * 65536, 13), 0);
    EXPECT_EQ(big1.Create(AreaName(3, 1), 25487), 0u);
    // The room left over is the unused third header.
    EXPECT_EQ(big1.GetData() + 25487 + 12, Segment() + kRegion1 + 3 * 65536);

    // Closing one area leaves the others usable; a second object opens it.
    std::memcpy(area0.GetData(), "kept", 4);
    big0.Close();
    CShareMemory again;
    ASSERT_EQ(again.Open(AreaName(1, 0)), 0u);
    EXPECT_EQ(std::memcmp(again.GetData(), "kept", 4), 0);
    EXPECT_EQ(again.GetSize(), 1000u);
}

TEST_F(ShareMemoryTest, BadNamesAndSizesAreRefused)
{
    struct Case {
        std::string name;
        uint64_t size;
    } cases[] = {
        {AreaName(0xB, 0), 10}, {AreaName(0, 0), 10},  {AreaName(1, 3), 10},   {IpcObjectName("_1"), 10},
        {AreaName(1, 0), 0},    {AreaName(1, 0), 65537}, {"", 10},             {IpcObjectName("_x_0"), 10},
    };
    for (const auto &c : cases) {
        CShareMemory area;
        EXPECT_EQ(area.Create(c.name, c.size), 3u) << c.name << " " << c.size;
        EXPECT_FALSE(area.IsOpen());
    }
}

TEST_F(ShareMemoryTest, OpenFormatAndClear)
{
    CShareMemory never;
    EXPECT_EQ(never.Open(AreaName(4, 0)), 2u);
    EXPECT_EQ(ReadUInt32(Segment() + kRegion1 + 3 * 65536), 0u) << "Open must not create";

    CShareMemory fresh, store;
    EXPECT_EQ(fresh.Format(), 2u);
    ASSERT_EQ(store.Create(AreaName(1, 0), 64), 0u);
    EXPECT_EQ(store.Format(), 3u);

    std::memcpy(store.GetData(), "data", 4);
    std::memcpy(table_.GetData(), "slots", 5);
    ASSERT_EQ(table_.Format(), 0u);
    EXPECT_EQ(table_.GetData()[0], 0);
    EXPECT_EQ(store.GetData()[0], 0);
    EXPECT_EQ(Segment()[0], 1);
    EXPECT_EQ(ReadUInt32(Segment() + kRegion1), 0u);

    ASSERT_EQ(store.Create(AreaName(1, 0), 64), 0u) << "still open";
    CShareMemory area0;
    ASSERT_EQ(area0.Create(AreaName(1, 0), 64), 0u);
    CShareMemory area1;
    ASSERT_EQ(area1.Create(AreaName(1, 1), 64), 0u);
    EXPECT_EQ(area0.Clear(), 0u);
    EXPECT_FALSE(area0.IsOpen());
    EXPECT_EQ(ReadUInt32(Segment() + kRegion1), 0u);
    CShareMemory later;
    EXPECT_EQ(later.Open(AreaName(1, 0)), 2u);
}

TEST_F(ShareMemoryTest, DamagedSegmentDataIsRefused)
{
    CShareMemory area;
    ASSERT_EQ(area.Create(AreaName(1, 0), 100), 0u);
    area.Close();

    // A region table whose check byte does not match.
    Segment()[kRegion1 + 12] ^= 0xFF;
    EXPECT_EQ(area.Create(AreaName(1, 0), 100), 3u);
    EXPECT_EQ(area.Open(AreaName(1, 0)), 3u);
    Segment()[kRegion1 + 12] ^= 0xFF;

    // Sizes that would not fit their region, with a correct check byte.
    uint8_t saved[13];
    std::memcpy(saved, Segment() + kRegion1, 13);
    const uint32_t huge = 0xFFFFFF00;
    std::memcpy(Segment() + kRegion1, &huge, 4);
    uint8_t check = 0;
    for (int i = 0; i < 12; ++i)
        check ^= Segment()[kRegion1 + i];
    Segment()[kRegion1 + 12] = check;
    EXPECT_EQ(area.Open(AreaName(1, 0)), 3u);
    EXPECT_EQ(area.Create(AreaName(1, 1), 100), 3u);
    std::memcpy(Segment() + kRegion1, saved, 13);

    // A slot-table size in the segment header beyond the segment.
    const uint32_t tableSize = 0x7FFFFFF0;
    std::memcpy(Segment() + 4, &tableSize, 4);
    CShareMemory header;
    EXPECT_EQ(header.Open(IpcObjectName("_slotmgr")), 3u);
    EXPECT_EQ(area.Create(AreaName(10, 0), 100), 3u);
    EXPECT_EQ(area.Open(AreaName(1, 0)), 3u);

    // A header that names another area is invalidated.
    const uint32_t normal = kSlotTableSize;
    std::memcpy(Segment() + 4, &normal, 4);
    ASSERT_EQ(area.Open(AreaName(1, 0)), 0u);
    area.Close();
    Segment()[kRegion1 + 13 + 2] = 1; // area byte
    EXPECT_EQ(area.Open(AreaName(1, 0)), 3u);
    EXPECT_EQ(Segment()[kRegion1 + 13], 0);
}

class ShareMemorySizeTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveShareMemoryObjects(); }
};

TEST_F(ShareMemorySizeTest, RegionsBeyondASmallerSegmentAreRefused)
{
    // A segment made by a store area first is too small for the regions that
    // a later 4096-byte slot table pushes further out.
    CShareMemory first;
    ASSERT_EQ(first.Create(AreaName(1, 0), 16), 0u);
    CShareMemory table;
    ASSERT_EQ(table.Create(IpcObjectName("_slotmgr"), kSlotTableSize), 0u);
    CShareMemory last;
    EXPECT_EQ(last.Create(AreaName(10, 0), 16), 3u);
}

TEST_F(ShareMemoryTest, AnotherProcessSeesTheAreaUnderItsLock)
{
    CShareMemory area;
    ASSERT_EQ(area.Create(AreaName(2, 0), 256), 0u);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.CallOk("shm-open _2_0"),
              std::vector<std::string>{"0"});
    ASSERT_EQ(peer.CallOk("shm-write _2_0 8 hello"), std::vector<std::string>{"0"});
    EXPECT_EQ(std::memcmp(area.GetData() + 8, "hello", 5), 0);

    // While the peer holds the area lock, this process cannot take it.
    ASSERT_EQ(peer.CallOk("shm-lock _2_0"), std::vector<std::string>{"0"});
    CProcessMutex probe;
    ASSERT_EQ(probe.Open(AreaName(2, 0) + "_mtx"), 0u);
    EXPECT_EQ(probe.TryLock(), 5u);
    // A peer killed while holding it releases it.
    peer.Kill();
    peer.Wait();
    EXPECT_EQ(area.Lock(), 0u);
    ShareMemoryLockHolder hold(&area);
    std::memcpy(area.GetData(), "mine", 4);
}

TEST_F(ShareMemoryTest, ClearWaitsForTheAreaLock)
{
    CShareMemory area;
    ASSERT_EQ(area.Create(AreaName(2, 0), 256), 0u);
    std::memcpy(area.GetData(), "kept", 4);
    const uint8_t *header = area.GetData() - CShareMemory::kHeaderSize;
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.CallOk("shm-open _2_0"), std::vector<std::string>{"0"});

    ASSERT_EQ(area.Lock(), 0u);
    int lockSet = semget(MakeIpcKey(AreaName(2, 0) + "_mtx"), 0, 0);
    ASSERT_NE(lockSet, -1);
    ASSERT_TRUE(peer.Post("shm-clear _2_0"));
    // Until the peer waits for the lock, or has cleared without it.
    for (int i = 0; i < 20000 && semctl(lockSet, 0, GETZCNT) < 1 && header[0] != 0; ++i)
        usleep(1000);
    EXPECT_EQ(header[0], 1) << "cleared under the holder's feet";
    EXPECT_EQ(std::memcmp(area.GetData(), "kept", 4), 0);

    area.Unlock();
    EXPECT_EQ(peer.Answer(), "ok 0");
    EXPECT_EQ(header[0], 0);
    EXPECT_EQ(area.GetData()[0], 0);
}

// Two slots of one process attach the same token's store from two threads,
// each with its own objects (and so its own lock objects on the same sets).
TEST_F(ShareMemoryTest, TwoThreadsPlaceTheSameAreasAlike)
{
    std::barrier start(2);
    auto attach = [&] {
        for (unsigned slot = 1; slot <= CShareMemory::kSlotRegions; ++slot) {
            const uint8_t *region = Segment() + kRegion1 + (slot - 1) * CShareMemory::kRegionSize;
            CShareMemory created[3], opened[3];
            start.arrive_and_wait();
            // No early return: the other thread waits for this one at the
            // barrier of the next slot.
            for (unsigned a = 0; a < 3; ++a) {
                EXPECT_EQ(created[a].Create(AreaName(slot, a), kAreaSizes[a]), 0u) << slot << " " << a;
                EXPECT_EQ(created[a].GetData(), region + kAreaData[a]) << slot << " " << a;
                EXPECT_EQ(opened[a].Open(AreaName(slot, a)), 0u) << slot << " " << a;
                EXPECT_EQ(opened[a].GetData(), region + kAreaData[a]) << slot << " " << a;
                EXPECT_EQ(opened[a].GetSize(), kAreaSizes[a]);
            }
        }
    };
    std::thread other(attach);
    attach();
    other.join();
}

// Creates and opens area 0 of slot 2 until the formatting elsewhere is done:
// the area is found in its own region, or not at all, never at a place
// computed from a half-written segment header.
void AttachWhileFormatting(const uint8_t *segment, const std::atomic<bool> &done)
{
    const uint8_t *data = segment + kRegion1 + CShareMemory::kRegionSize + kAreaData[0];
    for (int i = 0; i < 200 || !done; ++i) {
        CShareMemory area, again;
        if (area.Create(AreaName(2, 0), kAreaSizes[0]) == 0u) {
            EXPECT_EQ(area.GetData(), data);
        }
        if (again.Open(AreaName(2, 0)) == 0u) {
            EXPECT_EQ(again.GetData(), data);
        }
    }
}

// The first process formats the segment while its device monitor may already
// be attaching a store.
TEST_F(ShareMemoryTest, FormatNeverMovesAnAreaBeingAttached)
{
    std::atomic<bool> done{false};
    std::thread formatter([&] {
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(table_.Format(), 0u);
        done = true;
    });
    AttachWhileFormatting(Segment(), done);
    formatter.join();
}

TEST_F(ShareMemoryTest, AnotherProcessFormattingNeverMovesAnArea)
{
    PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.CallOk("shm-create _slotmgr " + std::to_string(kSlotTableSize)), std::vector<std::string>{"0"});
    std::atomic<bool> done{false};
    std::thread formatter([&] {
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(peer.CallOk("shm-format _slotmgr"), std::vector<std::string>{"0"});
        done = true;
    });
    AttachWhileFormatting(Segment(), done);
    formatter.join();
}

} // namespace
