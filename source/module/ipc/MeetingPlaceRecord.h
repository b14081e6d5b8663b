#pragma once

#include <cstdint>
#include <string>

#include "ipc/CProcessMutex.h"
#include "ipc/CShareMem.h"

// Where the processes of one user meet (their FIFOs, the emulated bus),
// recorded machine-wide so that processes started with different
// environments agree on it. An owner-only segment IpcObjectName(
// "_meeting_place_shm") holds the folder's absolute path, NUL-terminated, at
// offset 0; the mutex IpcObjectName("_meeting_place_mtx") guards it. Both
// stay in the system, like the slot table, so that a process starting later
// (or the token emulator) finds the folder the others use.
class MeetingPlaceRecord {
public:
    static constexpr uint64_t kSize = 4096;

    // Attaches the record, creating it empty when there is none yet. 0, or
    // the code of the failing mutex or segment operation (an object planted
    // by another user is refused).
    uint32_t Open();
    bool IsOpen() const { return segment_.GetAddress() != nullptr; }

    // The record's lock; Open first.
    CProcessMutex &Mutex() { return mutex_; }

    // With the lock held: the recorded folder, empty when none.
    std::string ReadLocked() const;
    // With the lock held: records path; false when it does not fit.
    bool WriteLocked(const std::string &path);

    static std::string SegmentName();
    static std::string MutexName();

private:
    CShareMem segment_;
    CProcessMutex mutex_;
};
