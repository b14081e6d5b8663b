#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "pkcs11/varnex_pkcs11.h"

// Room in one data zone of the store: the extents of the records in use
// (with the sentinels {0, 0} and {zone size, 0}), the free bytes, the
// extents placed since the last commit and those released since then. The
// directory it keeps in step is the zone's part of an index image, given on
// every call.
//
// Room released since the last commit stays taken until Settle: the index
// on the token still gives those records, and writing over one before the
// new index is on the token would leave a damaged record if the commit
// stopped half-way. Room placed and released again since the last commit is
// free at once: nothing on the token refers to it.
class StoreZone {
public:
    using Extents = std::map<uint32_t, uint32_t>; // offset to length

    // Rebuilds the extents and free bytes from a checked directory.
    void Build(uint32_t zoneSize, const uint8_t *dir, size_t entries);
    void Clear();

    // First fit at the lowest offset; CKR_DEVICE_MEMORY without room or
    // without a free directory entry, nothing changed then.
    CK_RV Allocate(uint32_t length, uint8_t *dir, size_t entries, uint16_t *offset);
    // CKR_OBJECT_HANDLE_INVALID when nothing is allocated at the offset.
    CK_RV Release(uint16_t offset, uint8_t *dir, size_t entries);
    // The index written by the last commit is on the token: room released
    // before it becomes free, and nothing is placed since then any more.
    void Settle();

    uint64_t FreeBytes() const { return free_; }
    uint32_t Size() const { return size_; }
    const Extents &InUse() const { return extents_; }
    // Records placed since the last commit: offset to length.
    const Extents &Placed() const { return placed_; }

    // Drops empty extents and joins touching ones, in ascending order.
    static std::vector<std::pair<uint32_t, uint32_t>> Merge(const Extents &extents);

private:
    void RestoreSentinels();

    uint32_t size_ = 0;
    uint64_t free_ = 0;
    Extents extents_;
    Extents placed_;
    Extents released_;
};
