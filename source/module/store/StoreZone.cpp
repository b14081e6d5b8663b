/*
 * Hands out and takes back byte ranges of a zone, keeping the extent map, the free count and the
 * caller's directory bytes in step. Build has to run before Allocate, because the gap search needs
 * the two sentinels and Clear leaves the map empty. Allocate and Release record their changes in
 * placed_ and released_, and Settle empties both once those changes are committed.
 */
#include "store/StoreZone.h"

#include <algorithm>

#include "store/StoreIndex.h"

using store_index::DirEntry;
using store_index::ReadEntry;
using store_index::WriteEntry;

void StoreZone::Clear()
{
    size_ = 0;
    free_ = 0;
    extents_.clear();
    placed_.clear();
    released_.clear();
}

void StoreZone::Settle()
{
    placed_.clear();
    released_.clear();
}

void StoreZone::RestoreSentinels()
{
    // emplace leaves an existing key alone, so a record that starts at offset 0 keeps its length
    // and serves as the lower sentinel itself.
    extents_.emplace(0, 0);
    extents_.emplace(size_, 0);
}

void StoreZone::Build(uint32_t zoneSize, const uint8_t *dir, size_t entries)
{
    Clear();
    size_ = zoneSize;
    uint64_t used = 0;
    for (size_t i = 0; i < entries; ++i) {
        DirEntry e = ReadEntry(dir, i);
        if (e.length == 0)
            continue;
        extents_[e.offset] = e.length;
        used += e.length;
    }
    // free_ is unsigned; without the clamp, lengths that add up to more than the zone would wrap
    // to a huge free count.
    free_ = used <= zoneSize ? zoneSize - used : 0;
    RestoreSentinels();
}

CK_RV StoreZone::Allocate(uint32_t length, uint8_t *dir, size_t entries, uint16_t *offset)
{
    // free_ already includes room released since the last commit, and the free bytes may be
    // scattered, so passing this test does not promise a gap.
    if (length == 0 || length > store_index::kMaxZoneSize || length > free_)
        return CKR_DEVICE_MEMORY;
    // Room released since the last commit is still taken.
    Extents taken = extents_;
    for (const auto &[at, held] : released_)
        taken[at] = std::max(taken[at], held); // over the sentinel at 0
    bool found = false;
    uint32_t candidate = 0;
    // Each gap runs from the end of one extent to the start of the next. With {0, 16}, {40, 8} and
    // a length of 24, candidate is 16 and 40 - 16 >= 24 holds, so offset 16 is taken. The signed
    // difference turns negative where extents overlap, so such a pair never looks like room.
    for (auto a = taken.begin(), b = std::next(a); b != taken.end(); ++a, ++b) {
        candidate = a->first + a->second;
        if (static_cast<int32_t>(b->first) - static_cast<int32_t>(candidate) >= static_cast<int32_t>(length)) {
            found = true;
            break;
        }
    }
    if (!found)
        return CKR_DEVICE_MEMORY;
    size_t slot = entries;
    for (size_t i = 0; i < entries && slot == entries; ++i) {
        DirEntry e = ReadEntry(dir, i);
        if (e.offset == 0 && e.length == 0)
            slot = i;
    }
    if (slot == entries)
        return CKR_DEVICE_MEMORY;
    // A sentinel of length 0 may sit at candidate, as at offset 0 in an empty zone; the new record
    // then replaces it.
    auto existing = extents_.find(candidate);
    if (existing != extents_.end() && existing->second != 0)
        return CKR_GENERAL_ERROR;
    WriteEntry(dir, slot, {static_cast<uint16_t>(candidate), static_cast<uint16_t>(length)});
    extents_[candidate] = length;
    free_ -= length;
    placed_[candidate] = length;
    *offset = static_cast<uint16_t>(candidate);
    return CKR_OK;
}

CK_RV StoreZone::Release(uint16_t offset, uint8_t *dir, size_t entries)
{
    auto extent = extents_.find(offset);
    if (extent == extents_.end())
        return CKR_OBJECT_HANDLE_INVALID;
    // The map also holds the sentinels, so a directory entry with a non-zero length is what proves
    // that a record starts here.
    size_t slot = entries;
    for (size_t i = 0; i < entries && slot == entries; ++i) {
        DirEntry e = ReadEntry(dir, i);
        if (e.offset == offset && e.length != 0)
            slot = i;
    }
    if (slot == entries)
        return CKR_OBJECT_HANDLE_INVALID;
    const uint32_t length = ReadEntry(dir, slot).length;
    extents_.erase(extent);
    if (placed_.erase(offset) == 0)
        released_[offset] = length;
    free_ += length;
    WriteEntry(dir, slot, {});
    // Erasing a record at offset 0 also removed the lower bound of the gap search, so it is put
    // back.
    RestoreSentinels();
    return CKR_OK;
}

std::vector<std::pair<uint32_t, uint32_t>> StoreZone::Merge(const Extents &extents)
{
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto &[offset, length] : extents) {
        if (length == 0)
            continue;
        // The map yields ascending offsets, so only the last merged range can reach the next one:
        // {0, 16}, {16, 8}, {40, 4} become {0, 24}, {40, 4}.
        if (!merged.empty() && merged.back().first + merged.back().second >= offset) {
            uint32_t end = std::max(merged.back().first + merged.back().second, offset + length);
            merged.back().second = end - merged.back().first;
        } else {
            merged.emplace_back(offset, length);
        }
    }
    return merged;
}
