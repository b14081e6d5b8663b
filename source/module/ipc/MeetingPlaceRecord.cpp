#include "ipc/MeetingPlaceRecord.h"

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
    std::memset(data, 0, kSize);
    std::memcpy(data, path.data(), path.size());
    return true;
}
