#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/CProcessMutex.h"
#include "ipc/ServiceResult.h"

// One named area of the module's machine-wide shared segment.
//
// Segment (prefix + "_shm", owner-only): the slot-table area's 12-byte header
// and data at offset 0, then one 65536-byte region per slot 1 to 10. A region
// starts with a 13-byte table (three u32 area sizes and an XOR check byte)
// followed by areas 0, 1 and 2, each a 12-byte header and its data.
//
// Names: prefix "_slotmgr" is the slot-table area (slot 0, area 3); any other
// name is prefix "_" S "_" A with S (1 to 10) and A (0 to 2) in hexadecimal.
// The prefix is the text before the first "_" and carries the user id.
//
// Everything read from the segment (the slot-table size, region tables,
// headers) is checked against the segment's real size and the region bounds
// before a pointer is formed from it.
//
// Lock order: an area mutex, then the segment mutex. The segment mutex is
// held briefly, never while waiting for an area mutex. The slot-table header
// and the region tables are read and written only under the segment mutex.
class CShareMemory {
public:
    static constexpr uint64_t kMaxAreaSize = 65536;
    static constexpr uint64_t kRegionSize = 65536;
    static constexpr uint64_t kSlotRegions = 10;
    static constexpr uint64_t kHeaderSize = 12;
    static constexpr uint64_t kRegionTableSize = 13;
    // Added to the size of the area whose creation makes the segment.
    static constexpr uint64_t kSegmentExtra = kHeaderSize + kSlotRegions * kRegionSize;
    static constexpr uint64_t kNone = 255;

    CShareMemory() = default;
    virtual ~CShareMemory();
    CShareMemory(const CShareMemory &) = delete;
    CShareMemory &operator=(const CShareMemory &) = delete;

    // 0 open (created or found valid); 1 the segment appeared at the same
    // moment from another process; 3 bad name or size, or damaged or
    // mismatching shared data; 4 a mutex failed; 5 a system call failed.
    uint32_t Create(std::string_view name, uint64_t size);
    // As Create for an area that must exist: 2 when it does not (or the
    // segment mutex does not), 5 when the segment does not exist.
    uint32_t Open(std::string_view name);
    uint32_t Close();
    // Zeroes the whole segment and writes the slot-table header again.
    // 2 never created; 3 not the slot-table area; 4 not open.
    uint32_t Format();
    // Erases this area from the segment under its lock, and closes the
    // object. An area whose locks cannot be taken is closed, not erased.
    uint32_t Clear();
    // Removes the slot-table area's mutexes and the segment from the system.
    uint32_t Destroy();

    uint32_t Lock();
    uint32_t Unlock();
    uint32_t Flush() { return kServiceOk; }

    // The area's change counter, the word at byte 8 of its header: every
    // writer of the area's data increments it, under the area lock, so other
    // processes see that they must reread.
    uint32_t GetChangeCounter() const;
    void BumpChangeCounter();
    void SetChangeCounter(uint32_t counter);

    bool IsOpen() const { return header_ != nullptr; }
    uint8_t *GetData() const { return data_; }
    uint64_t GetSize() const { return size_; }
    uint32_t GetExtra() const { return extra_; }
    const std::string &GetName() const { return name_; }
    uint64_t GetSlot() const { return slot_; }
    uint64_t GetArea() const { return area_; }
    uint64_t GetSegmentSize() const { return segmentSize_; }

private:
    uint32_t CreateLocked(uint64_t size);
    uint32_t OpenLocked();
    uint8_t *LocateRegion() const;
    void Release();

    CProcessMutex areaMutex_;
    CProcessMutex segmentMutex_;
    std::string name_;
    std::string areaName_; // kept after Close, for Destroy
    std::string prefix_;
    uint8_t *header_ = nullptr;
    uint8_t *data_ = nullptr;
    uint64_t size_ = 0;
    uint32_t extra_ = 0;
    uint8_t *table_ = nullptr;
    uint64_t slot_ = kNone;
    uint64_t area_ = kNone;
    uint64_t segmentSize_ = 0;
};

// Releases an area lock taken with CShareMemory::Lock.
class ShareMemoryLockHolder {
public:
    explicit ShareMemoryLockHolder(CShareMemory *area) : area_(area) {}
    virtual ~ShareMemoryLockHolder()
    {
        if (area_)
            area_->Unlock();
    }
    ShareMemoryLockHolder(const ShareMemoryLockHolder &) = delete;
    ShareMemoryLockHolder &operator=(const ShareMemoryLockHolder &) = delete;

private:
    CShareMemory *area_;
};
