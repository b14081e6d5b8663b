// The index image checks and the first-fit room of a zone.
#include <gtest/gtest.h>

#include "store/StoreIndex.h"
#include "store/StoreZone.h"
#include "StoreTestSupport.h"

using namespace store_index;
using storetest::MakeIndex;

// A fresh image from MakeIndex is damaged in one way per row, so a wrong state points at that row
// through its what text.
TEST(StoreIndexTest, ImagesAreCheckedBeforeUse)
{
    struct Case {
        const char *what;
        void (*damage)(std::vector<uint8_t> &);
        // Passed to CheckIndex apart from the vector's own size, so the short image row claims one
        // byte less without shrinking the buffer.
        size_t size;
        IndexState expected;
    } cases[] = {
        {"as created", [](std::vector<uint8_t> &) {}, kIndexSize, IndexState::Valid},
        {"records inside their zones",
         [](std::vector<uint8_t> &i) {
             // 4000 + 96 ends at 4096 and is still accepted; the row further down with 97 ends one
             // byte later and is refused.
             WriteEntry(i.data() + kPublicDirOffset, 59, {4000, 96});
             WriteEntry(i.data() + kPrivateDirOffset, 0, {0, 10});
         },
         kIndexSize, IndexState::Valid},
        {"no private zone", [](std::vector<uint8_t> &i) { PutLe32(i.data() + kPrivateSize, 0); }, kIndexSize,
         IndexState::Uninitialised},
        {"short image", [](std::vector<uint8_t> &) {}, kIndexSize - 1, IndexState::Damaged},
        {"foreign magic", [](std::vector<uint8_t> &i) { i[0] = 'X'; }, kIndexSize, IndexState::Damaged},
        {"zone beyond 16-bit offsets", [](std::vector<uint8_t> &i) { PutLe32(i.data() + kPublicSize, 0x10000); },
         kIndexSize, IndexState::Damaged},
        {"record past its zone", [](std::vector<uint8_t> &i) { WriteEntry(i.data() + kPublicDirOffset, 3, {4000, 97}); },
         kIndexSize, IndexState::Damaged},
        {"overlapping records",
         [](std::vector<uint8_t> &i) {
             // The first record covers [100, 150) and the second starts at 149, so they share
             // exactly one byte.
             WriteEntry(i.data() + kPrivateDirOffset, 0, {100, 50});
             WriteEntry(i.data() + kPrivateDirOffset, 1, {149, 10});
         },
         kIndexSize, IndexState::Damaged},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> image = MakeIndex();
        c.damage(image);
        EXPECT_EQ(CheckIndex(image.data(), c.size), c.expected) << c.what;
    }
    EXPECT_EQ(CheckIndex(nullptr, kIndexSize), IndexState::Damaged);
}

TEST(StoreIndexTest, HeaderFieldsSitAtTheirOffsets)
{
    // The three values differ, so a field written to another's place would show.
    std::vector<uint8_t> image = MakeIndex(1000, 2000, 0x0088040C);
    EXPECT_EQ(Le32(image.data() + 86), 1000u);
    EXPECT_EQ(Le32(image.data() + 90), 2000u);
    EXPECT_EQ(Le32(image.data() + 74), 0x0088040Cu);
    // Both halves are little-endian: offset 0x1234 is stored as 34 12, and the length's low byte
    // follows it. Entry 29 starts at 354 + 4 * 29 = 470.
    WriteEntry(image.data() + DirOffset(2), 29, {0x1234, 0x0056});
    EXPECT_EQ(image[354 + 4 * 29], 0x34);
    EXPECT_EQ(image[354 + 4 * 29 + 1], 0x12);
    EXPECT_EQ(image[354 + 4 * 29 + 2], 0x56);
    EXPECT_EQ(ReadEntry(image.data() + DirOffset(2), 29).offset, 0x1234);
    // The second directory runs up to the end of the image, so changing its entry count moves
    // kIndexSize too.
    EXPECT_EQ(DirOffset(2) + DirSize(2), kIndexSize);
}

namespace {

// Keeps a StoreZone together with the directory bytes it works on. The same bytes go into each
// call, because the zone and its directory have to change together.
struct Zone {
    // An entry takes four bytes, and an all-zero directory holds no records, so Build starts with
    // an empty zone.
    explicit Zone(uint32_t size, size_t entries = 60) : dir(entries * 4, 0), count(entries)
    {
        zone.Build(size, dir.data(), count);
    }
    CK_RV Allocate(uint32_t n, uint16_t *offset = nullptr)
    {
        uint16_t ignored = 0;
        return zone.Allocate(n, dir.data(), count, offset ? offset : &ignored);
    }
    CK_RV Release(uint16_t offset) { return zone.Release(offset, dir.data(), count); }
    std::vector<uint8_t> dir;
    size_t count;
    StoreZone zone;
};

} // namespace

TEST(StoreZoneTest, FirstFitAtTheLowestOffset)
{
    Zone z(1000);
    // Starts at a value no allocation here returns, so reading 0 proves that the offset was
    // written.
    uint16_t at = 99;
    ASSERT_EQ(z.Allocate(100, &at), CKR_OK);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(ReadEntry(z.dir.data(), 0).length, 100); // entry 0 of the directory
    ASSERT_EQ(z.Allocate(200, &at), CKR_OK);
    ASSERT_EQ(z.Allocate(100, &at), CKR_OK);
    EXPECT_EQ(at, 300);
    ASSERT_EQ(z.Release(100), CKR_OK); // records at [0, 100) and [300, 400)
    EXPECT_EQ(z.zone.FreeBytes(), 800u);
    EXPECT_EQ(ReadEntry(z.dir.data(), 1).offset, 0); // given back as {0, 0}
    // The hole [100, 300) has 200 bytes, too few for 250, which goes behind the last record at
    // 400. The 150 bytes then fit the hole, and 800 - 250 - 150 leaves 400 free.
    ASSERT_EQ(z.Allocate(250, &at), CKR_OK);
    EXPECT_EQ(at, 400);
    ASSERT_EQ(z.Allocate(150, &at), CKR_OK);
    EXPECT_EQ(at, 100);
    EXPECT_EQ(z.zone.FreeBytes(), 400u);
}

TEST(StoreZoneTest, RoomRefusedWithoutAGapOrAnEntry)
{
    Zone gaps(1000);
    uint16_t at = 0;
    for (uint32_t n : {250u, 250u, 250u, 250u})
        ASSERT_EQ(gaps.Allocate(n), CKR_OK);
    ASSERT_EQ(gaps.Release(0), CKR_OK);
    ASSERT_EQ(gaps.Release(500), CKR_OK);
    EXPECT_EQ(gaps.zone.FreeBytes(), 500u);
    // The 500 free bytes lie in two gaps of 250, so 300 finds no room although the total would do.
    EXPECT_EQ(gaps.Allocate(300, &at), CKR_DEVICE_MEMORY); // no compaction
    EXPECT_EQ(gaps.Allocate(501), CKR_DEVICE_MEMORY);
    EXPECT_EQ(gaps.zone.FreeBytes(), 500u);

    // Thirty records of 10 bytes use 300 of 4096, so it is the entries that run out and not the
    // bytes.
    Zone entries(4096, 30);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(entries.Allocate(10), CKR_OK);
    EXPECT_EQ(entries.Allocate(10), CKR_DEVICE_MEMORY); // the 31st private record

    // Offset 5 lies inside the first record but is not where it starts.
    EXPECT_EQ(entries.Release(5), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Zone(100).Release(0), CKR_OBJECT_HANDLE_INVALID);
}

TEST(StoreZoneTest, NotedExtentsMergeWhereTheyTouch)
{
    // Pairs are offset and length. The first two touch at 10 and become {0, 15}, the empty one
    // disappears, and [30, 34) with [32, 40) becomes {30, 10}.
    StoreZone::Extents noted = {{0, 10}, {10, 5}, {20, 0}, {30, 4}, {32, 8}};
    auto merged = StoreZone::Merge(noted);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0], std::make_pair(0u, 15u));
    EXPECT_EQ(merged[1], std::make_pair(30u, 10u));
}
