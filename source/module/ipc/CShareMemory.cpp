/*
 * Places named areas inside one shared segment: a slot table at the front, then equal regions,
 * each with a region table and up to three areas packed one after another. Create and Open parse
 * the name, take a counted attachment of the segment and leave the placing to CreateLocked and
 * OpenLocked, which hold the area lock and then the segment lock. An area's header is compared
 * with the slot and area asked for and, in a region, with the size in the region table. Close
 * gives up this object's use, Clear also wipes the area, and Destroy removes the segment and its
 * mutexes.
 */
#include "ipc/CShareMemory.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "core/ByteHelpers.h"
#include "ipc/CShareMem.h"
#include "ipc/IpcNames.h"
#include "ipc/IpcOwnership.h"
#include "ipc/ThreadMutex.h"

namespace {

// The slot table goes by slot 0, area 3. Region slots start at 1 and their areas run from 0 to 2,
// so no region area shares that pair.
constexpr uint64_t kSlotTableSlot = 0;
constexpr uint64_t kSlotTableArea = 3;
constexpr uint64_t kAreasPerRegion = 3;
// Region table plus the three area headers.
constexpr uint64_t kRegionOverhead = CShareMemory::kRegionTableSize + kAreasPerRegion * CShareMemory::kHeaderSize;

// Absent means the in-use byte is 0 and Create may lay the area out afresh; damaged means the byte
// is set but the header does not fit the slot and area asked for.
enum HeaderState { kHeaderAbsent, kHeaderValid, kHeaderDamaged };

void WriteUInt32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

uint8_t XorBytes(const uint8_t *p, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

// Byte 12 holds the XOR of the twelve before it. Sizes 0x100, 0 and 0 need a check byte of 0x01;
// an all-zero table passes too, so the regions of a freshly zeroed segment need no set-up.
bool RegionTableIntact(const uint8_t *table) { return XorBytes(table, 12) == table[12]; }

// One 32-bit data size per area, without its header, at bytes 0, 4 and 8. Zero means the area is
// not placed.
uint32_t Entry(const uint8_t *table, uint64_t area) { return ReadUInt32(table + 4 * area); }

// Renews the check byte with every change; a stale one could make RegionTableIntact refuse all
// three areas of the slot.
void SetEntry(uint8_t *table, uint64_t area, uint32_t size)
{
    WriteUInt32(table + 4 * area, size);
    table[12] = XorBytes(table, 12);
}

// Slot 2, area 1 must read 1, 2, 1 and the check byte 1 ^ 2 ^ 1 = 2. The size field is not covered
// by the check byte, so callers compare or bound it themselves.
HeaderState CheckHeader(const uint8_t *h, uint64_t slot, uint64_t area)
{
    if (h[0] == 0)
        return kHeaderAbsent;
    if (h[0] != 1 || h[3] != static_cast<uint8_t>(h[0] ^ h[1] ^ h[2]) || h[1] != static_cast<uint8_t>(slot) ||
        h[2] != static_cast<uint8_t>(area))
        return kHeaderDamaged;
    return kHeaderValid;
}

// Bytes 4 to 7 take the size and bytes 8 to 11 the change counter, which starts again from 0.
void WriteHeader(uint8_t *h, uint64_t slot, uint64_t area, uint64_t size)
{
    h[0] = 1;
    h[1] = static_cast<uint8_t>(slot);
    h[2] = static_cast<uint8_t>(area);
    h[3] = static_cast<uint8_t>(h[0] ^ h[1] ^ h[2]);
    WriteUInt32(h + 4, static_cast<uint32_t>(size));
    WriteUInt32(h + 8, 0);
}

bool ParseHex(const std::string &text, uint64_t *value)
{
    // Eight hex digits at most keep the value within 32 bits; the end test below refuses trailing
    // text.
    if (text.empty() || text.size() > 8)
        return false;
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 16);
    if (end == nullptr || *end != '\0')
        return false;
    *value = v;
    return true;
}

// Slot and area of a name. Refuses anything that does not name an area the
// segment has room for.
bool ParseAreaName(std::string_view name, std::string *prefix, uint64_t *slot, uint64_t *area)
{
    // "app_2_1" gives prefix "app", slot 2 and area 1. Both numbers are hexadecimal, so "app_a_0"
    // is read as slot 10.
    size_t cut = name.find('_');
    *prefix = std::string(name.substr(0, cut));
    if (prefix->empty())
        return false;
    if (name.find("_slotmgr") != std::string_view::npos) {
        *slot = kSlotTableSlot;
        *area = kSlotTableArea;
        return true;
    }
    if (cut == std::string_view::npos)
        return false;
    std::string rest(name.substr(cut + 1));
    size_t mid = rest.find('_');
    if (mid == std::string::npos)
        return false;
    if (!ParseHex(rest.substr(0, mid), slot) || !ParseHex(rest.substr(mid + 1), area))
        return false;
    // Slot 0 must not pass: LocateRegion multiplies by slot_ - 1, which would wrap around in
    // unsigned arithmetic.
    return *slot >= 1 && *slot <= CShareMemory::kSlotRegions && *area < kAreasPerRegion;
}

// Attachment of the process-wide segment, counted per open area so that it
// is detached only when the last area of the process closes.
ThreadMutex &SegmentUseLock()
{
    // Never deleted, so a destructor that runs while the process exits can still take it.
    static ThreadMutex *const lock = new ThreadMutex();
    return *lock;
}
// Changed only under SegmentUseLock.
uint64_t g_segmentUsers = 0;

// Holds one count on the attachment while Create or Open is under way. The destructor gives it
// back on each early return, unless Keep has handed it over to the opened area, whose own Release
// drops it later.
class SegmentUse {
public:
    SegmentUse() = default;
    ~SegmentUse()
    {
        if (held_ && !kept_)
            Release();
    }
    SegmentUse(const SegmentUse &) = delete;
    SegmentUse &operator=(const SegmentUse &) = delete;

    // createSize 0: attach only.
    uint32_t Acquire(const std::string &prefix, uint64_t createSize)
    {
        ThreadMutexHolder hold(SegmentUseLock());
        CShareMem &segment = CShareMem::Instance();
        if (!segment.GetAddress()) {
            std::string name = prefix + "_shm";
            // Attaching is tried first, so an existing segment is used at the size it has;
            // createSize matters only when this fails.
            uint32_t rc = segment.Open(name);
            if (rc != kServiceOk && rc != kServiceExists) {
                if (createSize == 0)
                    return kServiceSystemError;
                rc = segment.Create(name, createSize);
                if (rc != kServiceOk)
                    return rc;
                std::memset(segment.GetAddress(), 0, segment.GetSize());
            }
        }
        // LocateRegion and the slot-table code read the first header without a check of their own,
        // so a segment too small for it is refused here. It is detached only if no open area
        // counts on it.
        if (segment.GetSize() < CShareMemory::kHeaderSize) {
            if (g_segmentUsers == 0)
                segment.Detach();
            return kServiceBadArgument;
        }
        ++g_segmentUsers;
        held_ = true;
        return kServiceOk;
    }

    void Keep() { kept_ = true; }

    static void Release()
    {
        ThreadMutexHolder hold(SegmentUseLock());
        if (g_segmentUsers > 0 && --g_segmentUsers == 0)
            CShareMem::Instance().Detach();
    }

private:
    bool held_ = false;
    bool kept_ = false;
};

// The segment lock: the segment's semaphore, which orders every process,
// taken after a mutex that every object of this process shares. Each object
// has its own handle on the semaphore, so the semaphore alone orders two
// threads of this process too, but only the shared mutex shows that to race
// detectors. Nothing else is taken under either but the attachment count.
ThreadMutex &SegmentThreadLock()
{
    static ThreadMutex *const lock = new ThreadMutex();
    return *lock;
}

// Member order matters: thread_ is built before the initialiser of locked_ waits on the semaphore,
// and the destructor body unlocks the semaphore before thread_ goes. Callers must test Locked()
// before touching shared bytes.
class SegmentLockHolder {
public:
    explicit SegmentLockHolder(CProcessMutex *segment)
        : thread_(SegmentThreadLock()), segment_(segment), locked_(segment->Lock() == kServiceOk)
    {
    }
    ~SegmentLockHolder()
    {
        if (locked_)
            segment_->Unlock();
    }
    SegmentLockHolder(const SegmentLockHolder &) = delete;
    SegmentLockHolder &operator=(const SegmentLockHolder &) = delete;

    bool Locked() const { return locked_; }

private:
    // First, so that a thread cancelled while it waits for the semaphore
    // still releases it.
    ThreadMutexHolder thread_;
    CProcessMutex *segment_;
    bool locked_;
};

} // namespace

CShareMemory::~CShareMemory() { Close(); }

// Regions follow the slot table's header and data, so slot 3 lies two regions beyond the first.
// Needs an attached segment and the segment lock; returns null when the region would not fit the
// segment's real size.
uint8_t *CShareMemory::LocateRegion() const
{
    CShareMem &segment = CShareMem::Instance();
    uint8_t *base = segment.GetAddress();
    // This value comes from shared memory, so it is bounded before it enters the sum below.
    uint64_t tableSize = ReadUInt32(base + 4);
    if (tableSize > kMaxAreaSize)
        return nullptr;
    uint64_t offset = kHeaderSize + tableSize + (slot_ - 1) * kRegionSize;
    if (offset + kRegionSize > segment.GetSize())
        return nullptr;
    return base + offset;
}

uint32_t CShareMemory::Create(std::string_view name, uint64_t size)
{
    if (name.empty() || size == 0 || size > kMaxAreaSize)
        return kServiceBadArgument;
    // An object that is already open keeps its area; the new name and size are not compared with
    // it.
    if (IsOpen())
        return kServiceOk;
    if (!ParseAreaName(name, &prefix_, &slot_, &area_)) {
        slot_ = area_ = kNone;
        return kServiceBadArgument;
    }
    areaName_ = std::string(name);
    // Sizes the segment only if this call has to make it. Open leaves the field alone, and Format
    // refuses an object where it is still 0.
    segmentSize_ = size + kSegmentExtra;
    if (segmentMutex_.OpenOrCreate(prefix_ + "_mtx") != kServiceOk)
        return kServiceNotOpen;
    SegmentUse use;
    {
        // Covers attaching, creating and zeroing, so another process cannot place an area in a
        // segment that is still being cleared.
        SegmentLockHolder hold(&segmentMutex_);
        if (!hold.Locked())
            return kServiceNotOpen;
        uint32_t rc = use.Acquire(prefix_, segmentSize_);
        if (rc != kServiceOk)
            return rc;
    }
    if (areaMutex_.OpenOrCreate(areaName_ + "_mtx") != kServiceOk)
        return kServiceNotOpen;
    // The segment lock has been dropped by now. CreateLocked takes the area lock first and the
    // segment lock second, as OpenLocked and Clear do; keeping it here would reverse that order
    // and could deadlock.
    uint32_t rc = CreateLocked(size);
    if (rc != kServiceOk) {
        header_ = data_ = nullptr;
        areaMutex_.Detach();
        return rc;
    }
    use.Keep();
    name_ = areaName_;
    size_ = size;
    return kServiceOk;
}

// Joins an existing area when its header is valid and its size equals the one asked for, leaving
// its data as it is. Only an area with an absent header is zeroed and given a new one.
uint32_t CShareMemory::CreateLocked(uint64_t size)
{
    if (areaMutex_.Lock() != kServiceOk)
        return kServiceNotOpen;
    ProcessMutexHolder holdArea(&areaMutex_);
    // The slot-table header places every region, and the region table of a
    // slot is shared by its three areas: both change only under the segment
    // lock, and are read only under it.
    SegmentLockHolder holdSegment(&segmentMutex_);
    if (!holdSegment.Locked())
        return kServiceNotOpen;
    CShareMem &segment = CShareMem::Instance();
    uint8_t *header = nullptr;
    if (slot_ == kSlotTableSlot) {
        if (kHeaderSize + size > segment.GetSize())
            return kServiceBadArgument;
        table_ = header = segment.GetAddress();
        HeaderState state = CheckHeader(header, slot_, area_);
        if (state == kHeaderDamaged || (state == kHeaderValid && ReadUInt32(header + 4) != size)) {
            // This call fails, but with the in-use byte cleared the next Create finds the header
            // absent and lays the table out again.
            header[0] = 0;
            return kServiceBadArgument;
        }
        if (state == kHeaderAbsent) {
            std::memset(header, 0, kHeaderSize + size);
            WriteHeader(header, slot_, area_, size);
        }
    } else {
        uint8_t *table = LocateRegion();
        if (!table || !RegionTableIntact(table))
            return kServiceBadArgument;
        table_ = table;
        uint64_t offset = kRegionTableSize;
        // Areas are packed without gaps, so a position follows from the sizes before it and the
        // areas of a slot must be created in order. With entries 100 and 50, area 2 starts at
        // kRegionTableSize + 150 + 2 * kHeaderSize.
        for (uint64_t j = 0; j < area_; ++j) {
            if (Entry(table, j) == 0)
                return kServiceBadArgument;
            offset += Entry(table, j) + kHeaderSize;
        }
        // Counts the new size in place of this area's present entry, so joining an existing area
        // does not count it twice. All three headers are reserved, even for areas not yet placed.
        uint64_t total = kRegionOverhead + size;
        for (uint64_t j = 0; j < kAreasPerRegion; ++j) {
            if (j != area_)
                total += Entry(table, j);
        }
        if (total > kRegionSize)
            return kServiceBadArgument;
        header = table + offset;
        uint32_t entry = Entry(table, area_);
        HeaderState state = CheckHeader(header, slot_, area_);
        if (state == kHeaderDamaged) {
            header[0] = 0;
            return kServiceBadArgument;
        }
        // A valid header of the right size whose entry is 0 is accepted, and the entry is filled
        // in again below. Any other disagreement resets both, so that a later Create can start
        // over.
        if (state == kHeaderValid && (ReadUInt32(header + 4) != size || (entry != 0 && entry != size))) {
            SetEntry(table, area_, 0);
            header[0] = 0;
            return kServiceBadArgument;
        }
        if (entry != size)
            SetEntry(table, area_, static_cast<uint32_t>(size));
        if (state == kHeaderAbsent) {
            std::memset(header, 0, kHeaderSize + size);
            WriteHeader(header, slot_, area_, size);
        }
    }
    header_ = header;
    data_ = header + kHeaderSize;
    extra_ = ReadUInt32(header + 8);
    return kServiceOk;
}

uint32_t CShareMemory::Open(std::string_view name)
{
    if (name.empty())
        return kServiceBadArgument;
    if (IsOpen())
        return kServiceOk;
    if (!ParseAreaName(name, &prefix_, &slot_, &area_)) {
        slot_ = area_ = kNone;
        return kServiceBadArgument;
    }
    areaName_ = std::string(name);
    if (areaMutex_.OpenOrCreate(areaName_ + "_mtx") != kServiceOk)
        return kServiceNotOpen;
    // Opened without creating it: if the mutex does not exist, the caller gets kServiceNotFound
    // and no segment is made.
    uint32_t rc = segmentMutex_.Open(prefix_ + "_mtx");
    if (rc != kServiceOk) {
        areaMutex_.Detach();
        return rc;
    }
    SegmentUse use;
    rc = use.Acquire(prefix_, 0);
    if (rc == kServiceOk)
        rc = OpenLocked();
    if (rc != kServiceOk) {
        header_ = data_ = nullptr;
        size_ = 0;
        areaMutex_.Detach();
        return rc;
    }
    use.Keep();
    name_ = areaName_;
    return kServiceOk;
}

// Takes the area's size from shared memory instead of from the caller, so sizes are bounded before
// a header or data pointer is built on them.
uint32_t CShareMemory::OpenLocked()
{
    if (areaMutex_.Lock() != kServiceOk)
        return kServiceNotOpen;
    ProcessMutexHolder holdArea(&areaMutex_);
    SegmentLockHolder holdSegment(&segmentMutex_);
    if (!holdSegment.Locked())
        return kServiceNotOpen;
    CShareMem &segment = CShareMem::Instance();
    if (slot_ == kSlotTableSlot) {
        uint8_t *header = segment.GetAddress();
        uint64_t size = ReadUInt32(header + 4);
        // Clear later zeroes kHeaderSize + size_ bytes on the strength of this value, so it must
        // fit the real segment.
        if (size > kMaxAreaSize || kHeaderSize + size > segment.GetSize())
            return kServiceBadArgument;
        HeaderState state = CheckHeader(header, slot_, area_);
        if (state != kHeaderValid || header[0] != 1) {
            header[0] = 0;
            return state == kHeaderAbsent ? kServiceNotFound : kServiceBadArgument;
        }
        table_ = header_ = header;
        size_ = size;
    } else {
        uint8_t *table = LocateRegion();
        if (!table || !RegionTableIntact(table))
            return kServiceBadArgument;
        uint64_t total = kRegionOverhead;
        // Once this total fits kRegionSize, the offsets summed from the same entries below stay
        // inside the region that LocateRegion has checked.
        for (uint64_t j = 0; j < kAreasPerRegion; ++j)
            total += Entry(table, j);
        if (total > kRegionSize)
            return kServiceBadArgument;
        table_ = table;
        uint64_t size = Entry(table, area_);
        if (size == 0)
            return kServiceNotFound;
        uint64_t offset = kRegionTableSize;
        for (uint64_t j = 0; j < area_; ++j) {
            if (Entry(table, j) == 0)
                return kServiceBadArgument;
            offset += Entry(table, j) + kHeaderSize;
        }
        uint8_t *header = table + offset;
        HeaderState state = CheckHeader(header, slot_, area_);
        // The header and the region table must agree on the size. If not, both are reset and the
        // area counts as unplaced from then on.
        if (state != kHeaderValid || ReadUInt32(header + 4) != size) {
            SetEntry(table, area_, 0);
            header[0] = 0;
            return state == kHeaderAbsent ? kServiceNotFound : kServiceBadArgument;
        }
        header_ = header;
        size_ = size;
    }
    data_ = header_ + kHeaderSize;
    extra_ = ReadUInt32(header_ + 8);
    return kServiceOk;
}

// Gives up the area without changing shared bytes; the attachment count drops only if the area was
// open. The slot, area, prefix and area name stay, so Destroy still works after Close.
void CShareMemory::Release()
{
    if (IsOpen()) {
        header_ = data_ = nullptr;
        SegmentUse::Release();
    }
    extra_ = 0;
    size_ = 0;
    name_.clear();
    areaMutex_.Detach();
}

uint32_t CShareMemory::Close()
{
    Release();
    return kServiceOk;
}

// Empties the whole segment, the areas of all regions included, and works only through an open
// slot-table object that has been through Create.
uint32_t CShareMemory::Format()
{
    if (segmentSize_ == 0)
        return kServiceNotFound;
    if (slot_ != kSlotTableSlot || area_ != kSlotTableArea)
        return kServiceBadArgument;
    if (!IsOpen())
        return kServiceNotOpen;
    // Another thread or process placing an area meanwhile must not see the
    // slot-table size, or a region table, half rewritten.
    SegmentLockHolder holdSegment(&segmentMutex_);
    if (!holdSegment.Locked())
        return kServiceNotOpen;
    CShareMem &segment = CShareMem::Instance();
    // The real size, which may differ from what this object computed when
    // another process made the segment.
    std::memset(segment.GetAddress(), 0, segment.GetSize());
    extra_ = 0;
    // The size comes from this object because the shared copy has just been zeroed; writing it
    // back keeps the regions at the same offsets.
    WriteHeader(header_, slot_, area_, size_);
    data_ = header_ + kHeaderSize;
    return kServiceOk;
}

uint32_t CShareMemory::Clear()
{
    // Under the area lock, as every user of the data works: a holder in
    // another process must not see the area vanish in the middle of its work.
    if (IsOpen() && areaMutex_.Lock() == kServiceOk) {
        ProcessMutexHolder holdArea(&areaMutex_);
        // The segment lock for the region table, and for the slot table's
        // header, whose size places the regions.
        SegmentLockHolder holdSegment(&segmentMutex_);
        if (holdSegment.Locked()) {
            std::memset(header_, 0, kHeaderSize + size_);
            // With its entry at 0 the area is reported as not found, and later areas of the same
            // slot cannot be opened or created until it is placed again.
            if (slot_ != kSlotTableSlot && table_)
                SetEntry(table_, area_, 0);
        }
    }
    // Must come after the block above has released its locks: Release detaches areaMutex_, and
    // unlocking a detached mutex does nothing. It runs even if a lock failed, in which case the
    // shared bytes are left alone and the result is still kServiceOk.
    Release();
    table_ = nullptr;
    slot_ = area_ = kNone;
    return kServiceOk;
}

uint32_t CShareMemory::Destroy()
{
    if (slot_ != kSlotTableSlot || area_ != kSlotTableArea)
        return kServiceBadArgument;
    Release();
    // Removal goes by name, so it does not depend on the handles that have just been detached.
    CProcessMutex::Remove(areaName_ + "_mtx");
    segmentMutex_.Detach();
    CProcessMutex::Remove(prefix_ + "_mtx");
    // The segment is looked up again by key, since this process may no longer be attached.
    // Processes still attached keep their mapping until they detach, as IPC_RMID only marks the
    // segment for removal.
    key_t key = MakeIpcKey(prefix_ + "_shm");
    if (key != -1) {
        int id = shmget(key, 0, 0);
        shmid_ds ds{};
        if (id != -1 && shmctl(id, IPC_STAT, &ds) == 0 && IsOwnPrivateIpcObject(ds.shm_perm, "shared segment", id))
            shmctl(id, IPC_RMID, nullptr);
    }
    table_ = nullptr;
    slot_ = area_ = kNone;
    segmentSize_ = 0;
    return kServiceOk;
}

// Whatever goes wrong in the area mutex is reported as kServiceNotOpen. Calls nest within a
// thread, and each needs its own Unlock.
uint32_t CShareMemory::Lock() { return areaMutex_.Lock() == kServiceOk ? kServiceOk : kServiceNotOpen; }

uint32_t CShareMemory::Unlock() { return areaMutex_.Unlock() == kServiceOk ? kServiceOk : kServiceNotOpen; }

// Reads the shared header each time, so it sees changes by other processes; extra_ is only this
// object's last known copy.
uint32_t CShareMemory::GetChangeCounter() const { return header_ ? ReadUInt32(header_ + 8) : 0; }

void CShareMemory::SetChangeCounter(uint32_t counter)
{
    if (!header_)
        return;
    std::memcpy(header_ + 8, &counter, sizeof counter);
    extra_ = counter;
}

// Takes no lock itself. The read, the addition and the write are separate steps, so two processes
// bumping at once are both counted only if each holds the area lock. After 0xFFFFFFFF the counter
// goes on from 0.
void CShareMemory::BumpChangeCounter()
{
    if (!header_)
        return;
    uint32_t counter = ReadUInt32(header_ + 8) + 1;
    std::memcpy(header_ + 8, &counter, sizeof counter);
    extra_ = counter;
}
