/*
 * Decides whether the raw bytes of a store index may be used to locate zones and records.
 * CheckIndex tests the size, the zone sizes, the magic and then both directories, and stops at the
 * first test that settles the answer; CheckDirectory does the range and overlap test for one zone.
 * No state is kept and the image is not changed.
 */
#include "store/StoreIndex.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "store/StoreHeader.h"

// The card initialisation writes the header as a record; the store reads it
// by offsets. One layout for both.
static_assert(sizeof(StoreHeader) == store_index::kHeaderSize);
static_assert(offsetof(StoreHeader, StoreVersion) == store_index::kVersion);
static_assert(offsetof(StoreHeader, CardCode) == store_index::kCardCode);
static_assert(offsetof(StoreHeader, Label) == store_index::kLabel);
static_assert(offsetof(StoreHeader, SerialNumber) == store_index::kSerial);
static_assert(offsetof(StoreHeader, TokenFlags) == store_index::kFlags);
static_assert(offsetof(StoreHeader, PublicZoneSize) == store_index::kPublicSize);
static_assert(offsetof(StoreHeader, PrivateZoneSize) == store_index::kPrivateSize);
static_assert(offsetof(StoreHeader, RsaKeyFileCount) == store_index::kRsaKeyFiles);
static_assert(offsetof(StoreHeader, LoginCacheTimeout) == store_index::kLoginTimeout);
static_assert(offsetof(StoreHeader, HardwareVersionMajor) == store_index::kHardwareVersion);
static_assert(offsetof(StoreHeader, FirmwareVersionMajor) == store_index::kFirmwareVersion);

namespace store_index {

namespace {

bool CheckDirectory(const uint8_t *image, int zone, uint32_t zoneSize)
{
    // Entries may stand in the directory in any order, so those in use are gathered and sorted by
    // offset before neighbours are compared.
    std::vector<std::pair<uint32_t, uint32_t>> used;
    const uint8_t *dir = image + DirOffset(zone);
    for (size_t i = 0; i < DirEntries(zone); ++i) {
        DirEntry e = ReadEntry(dir, i);
        if (e.length == 0)
            continue;
        // The sum is taken in 32 bits: offset 0xFFFF with length 2 gives 0x10001 and is refused,
        // where a 16-bit sum would wrap to 1.
        if (static_cast<uint32_t>(e.offset) + e.length > zoneSize)
            return false;
        used.emplace_back(e.offset, e.length);
    }
    std::sort(used.begin(), used.end());
    // Once sorted, comparing neighbours is enough. Touching extents pass: {0, 16} and {16, 8}
    // compare 16 > 16, which is false.
    for (size_t i = 1; i < used.size(); ++i)
        if (used[i - 1].first + used[i - 1].second > used[i].first)
            return false;
    return true;
}

} // namespace

IndexState CheckIndex(const uint8_t *image, size_t size)
{
    if (!image || size < kIndexSize)
        return IndexState::Damaged;
    uint32_t publicSize = Le32(image + kPublicSize);
    uint32_t privateSize = Le32(image + kPrivateSize);
    // Tested before the magic, so a zero zone size gives Uninitialised whatever the first four
    // bytes hold.
    if (publicSize == 0 || privateSize == 0)
        return IndexState::Uninitialised;
    if (std::memcmp(image + kMagic, kMagicText, sizeof kMagicText) != 0)
        return IndexState::Damaged;
    if (publicSize > kMaxZoneSize || privateSize > kMaxZoneSize)
        return IndexState::Damaged;
    if (!CheckDirectory(image, 1, publicSize) || !CheckDirectory(image, 2, privateSize))
        return IndexState::Damaged;
    return IndexState::Valid;
}

} // namespace store_index
