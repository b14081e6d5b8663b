#pragma once

#include <cstdint>
#include <string_view>

#include "ipc/ServiceResult.h"

// One System V shared-memory segment, owner-only. Besides the attach address
// it keeps the segment's real size as the system reports it, so that users
// can bound every offset they read from the segment.
class CShareMem {
public:
    // The process-wide instance that reaches the module's shared segment. It
    // is never destroyed: the segment stays attached until the process ends,
    // so no thread still using an area finds it unmapped during exit.
    static CShareMem &Instance();

    CShareMem() = default;
    virtual ~CShareMem();
    CShareMem(const CShareMem &) = delete;
    CShareMem &operator=(const CShareMem &) = delete;

    // 0 created and attached; 1 already attached, or a segment with that
    // key exists; 3 empty name, size 0 or no key; 5 a system call failed.
    uint32_t Create(std::string_view name, uint64_t size);
    // 0 attached; 1 already attached; 3 empty name or no key; 5 no such
    // segment, one that is not this user's own and private (IpcOwnership.h),
    // or the attach failed.
    uint32_t Open(std::string_view name);
    uint32_t Detach();
    // Detach, then remove the segment from the system.
    uint32_t Destroy();

    uint8_t *GetAddress() const { return address_; }
    // Real size of the attached segment, 0 when not attached.
    uint64_t GetSize() const { return size_; }
    int64_t GetId() const { return id_; }

private:
    uint32_t Attach(int id);

    int64_t id_ = -1;
    uint8_t *address_ = nullptr;
    uint64_t size_ = 0;
};
