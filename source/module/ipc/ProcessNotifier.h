#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/CProcessMutex.h"
#include "ipc/CShareMem.h"
#include "ipc/ServiceResult.h"
#include "ipc/Thread.h"

// Receives one message: the payload and its length (1 to 2048 bytes). The
// payload is valid only during the call.
using NotifyCallback = void (*)(void *context, const uint8_t *payload, uint32_t length);

// The channel through which the processes that load the module tell each
// other about slot events.
//
// Channel N: table mutex N + "_mtx", a 4096-byte table segment N + "_shm"
// (u32 count at 2048, then the registered process ids; at 0 the start stamp
// of each entry in the same order), both owner-only; and
// one FIFO per process, <runtime dir>/N_%08lx (0600, in the per-user runtime
// directory). A message is a frame: u32 payload length in host order, then
// the payload, written by one write. The listener keeps its FIFO open for its
// whole life, holding a write descriptor of its own so that its reads never
// see end-of-file, and reads frames back to back.
//
// A registered process is taken for dead only when its id no longer runs or
// belongs to a process started at another time (ProcessIdentity); one whose
// FIFO cannot be reached is alive all the same, kept and logged, so that the
// first-process decision never wipes the state of a running process.
//
// Lock order: the global mutex (held by the caller), then the table mutex.
class ProcessNotifier {
public:
    static constexpr uint32_t kMaxPayload = 2048;
    static constexpr uint32_t kMaxProcesses = 500;
    static constexpr uint64_t kTableSize = 4096;
    static constexpr uint64_t kStampsOffset = 0;
    static constexpr uint64_t kCountOffset = 2048;
    static constexpr uint64_t kEntriesOffset = 2052;

    ProcessNotifier() = default;
    ~ProcessNotifier();
    ProcessNotifier(const ProcessNotifier &) = delete;
    ProcessNotifier &operator=(const ProcessNotifier &) = delete;

    // Attaches the table, creating it when this is the first process.
    uint32_t Open(const char *channelName);
    // Makes and opens the own FIFO, starts the listener, registers.
    // 1 already registered; 5 no FIFO or no listener; 6 table full.
    uint32_t Start();
    void SetCallback(NotifyCallback callback, void *context);
    // pid 0: every other registered process. 3 for a null payload, a length
    // of 0 or above 2048, or the own id. Delivery is best effort.
    uint32_t Send(pid_t pid, const void *payload, uint32_t length);
    // pid 0: this process (stops the listener and removes the own FIFO);
    // another pid only leaves the table.
    uint32_t Unregister(pid_t pid);
    // The registered count, or a lock failure code.
    uint32_t GetCount();
    // Live other processes; dead ones leave the table on the way.
    uint32_t CountLive(uint32_t *count);
    uint32_t Close();

    bool IsRegistered() const { return registered_; }
    // Path of the FIFO of pid on this channel; empty when not open.
    std::string FifoPath(pid_t pid) const;

private:
    static void ListenerProc(ThreadArgs *args);
    static bool CancelListener(void *self);

    uint32_t OpenTable();
    uint32_t LockTable(bool reopenWhenRemoved);
    uint32_t MakeFifo();
    // False when called from the listener itself, which then ends later.
    bool StopListener();
    void CloseFifo();
    void StopFifo();
    void ReadFrames();
    void Drain();
    bool ReadExact(uint8_t *buffer, uint32_t length);
    void Deliver(uint32_t length);

    uint32_t ReadCountLocked() const;
    pid_t EntryLocked(uint32_t index) const;
    uint32_t StampLocked(uint32_t index) const;
    // Drops the entry and the FIFO of a process found dead.
    void RemoveDeadLocked(pid_t pid);
    void RemoveEntryLocked(pid_t pid);
    bool DeliverLocked(pid_t pid, uint32_t stamp, const uint8_t *frame, size_t frameLength);
    void RemoveChannelFifosLocked();

    std::mutex callbackLock_;
    NotifyCallback callback_ = nullptr;
    void *context_ = nullptr;

    std::atomic<int> readFd_{-1};
    std::atomic<int> wakeFd_{-1};
    pid_t ownPid_ = 0;
    Thread listener_;
    CShareMem segment_;
    std::unique_ptr<CProcessMutex> tableMutex_ = std::make_unique<CProcessMutex>();
    uint8_t *table_ = nullptr;
    std::atomic<bool> stop_{false};
    bool registered_ = false;
    std::string name_;
    std::string directory_;
    std::string ownFifo_;
    uint8_t buffer_[kMaxPayload] = {};
};
