#include "ipc/MeetingPlaceRecord.h"

#include <atomic>
#include <cstring>

#include "ipc/IpcNames.h"
#include "ipc/ServiceResult.h"

std::string MeetingPlaceRecord::SegmentName() { return IpcObjectName("_meeting_place_shm"); }

std::string MeetingPlaceRecord::MutexName() { return IpcObjectName("_meeting_place_mtx"); }

uint32_t MeetingPlaceRecord::Open()
{
    if (IsOpen())
        return kServiceOk;
    uint32_t rc = mutex_.IsOpen() ? kServiceOk : mutex_.OpenOrCreate(MutexName());
    if (rc != kServiceOk)
        return rc;
    // Created under the lock, so nobody reads a record half made.
    rc = mutex_.Lock();
    if (rc != kServiceOk)
        return rc;
    ProcessMutexHolder hold(&mutex_);
    rc = segment_.Open(SegmentName());
    if (rc == kServiceOk || rc == kServiceExists)
        rc = kServiceOk;
    else
        rc = segment_.Create(SegmentName(), kSize); // zero-filled by the system
    if (rc == kServiceOk && segment_.GetSize() < kSize) {
        segment_.Detach();
        rc = kServiceBadArgument;
    }
    return rc;
}

std::string MeetingPlaceRecord::ReadLocked() const
{
    const uint8_t *data = segment_.GetAddress();
    if (data == nullptr)
        return {};
    const void *end = std::memchr(data, '\0', kSize);
    if (end == nullptr || data[0] != '/')
        return {};
    return std::string(reinterpret_cast<const char *>(data), static_cast<const uint8_t *>(end) - data);
}

bool MeetingPlaceRecord::WriteLocked(const std::string &path)
{
    uint8_t *data = segment_.GetAddress();
    if (data == nullptr || path.size() >= kSize || path.find('\0') != std::string::npos)
        return false;
    // The first byte goes last: a process killed part way leaves no record
    // rather than the start of a path, which may name another folder.
    data[0] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!path.empty())
        std::memcpy(data + 1, path.data() + 1, path.size() - 1);
    std::memset(data + path.size(), 0, kSize - path.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!path.empty())
        data[0] = static_cast<uint8_t>(path[0]);
    return true;
}
