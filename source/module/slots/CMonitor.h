#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/CProcessMutex.h"

inline constexpr const char *kMonitorStartSuffix = "qx_monitor_start_mtx";
inline constexpr const char *kMonitorRunCompleteSuffix = "qx_monitor_run_complete_mtx";

// Watches the USB bus for token arrivals and removals. Only one process on
// the machine watches at a time: the monitor thread holds the start mutex
// for its whole life, and the monitors of other processes wait for it.
class CMonitor {
public:
    CMonitor() = default;
    virtual ~CMonitor();
    CMonitor(const CMonitor &) = delete;
    CMonitor &operator=(const CMonitor &) = delete;

    // Opens or creates the start mutex.
    bool Prepare();
    bool StartThread();
    // Returns once the monitor thread has ended.
    void Stop();
    void RemoveStartMutex();

private:
    void ThreadProc();
    bool WaitForStop(std::chrono::milliseconds timeout);

    CProcessMutex startMutex_;
    CProcessMutex runCompleteMutex_;
    std::thread thread_;
    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopRequested_ = false;
};
