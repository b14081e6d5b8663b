#include "slots/CMonitor.h"

#include "core/IpcNames.h"

CMonitor::~CMonitor() { Stop(); }

bool CMonitor::Prepare()
{
    return startMutex_.OpenOrCreate(IpcObjectName(kMonitorStartSuffix)) == kServiceOk;
}

bool CMonitor::StartThread()
{
    if (thread_.joinable())
        return true;
    {
        std::lock_guard<std::mutex> lock(stopLock_);
        stopRequested_ = false;
    }
    thread_ = std::thread([this] { ThreadProc(); });
    return true;
}

void CMonitor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(stopLock_);
        stopRequested_ = true;
    }
    stopSignal_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void CMonitor::RemoveStartMutex() { startMutex_.Destroy(); }

bool CMonitor::WaitForStop(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(stopLock_);
    return stopSignal_.wait_for(lock, timeout, [this] { return stopRequested_; });
}

void CMonitor::ThreadProc()
{
    // Wait for our turn to watch the bus; polling keeps a stop request
    // answerable while another process watches.
    while (startMutex_.TryLock() != kServiceOk) {
        if (WaitForStop(std::chrono::milliseconds(50)))
            return;
    }
    if (runCompleteMutex_.OpenOrCreate(IpcObjectName(kMonitorRunCompleteSuffix)) == kServiceOk &&
        runCompleteMutex_.Lock() == kServiceOk) {
        // Device notifications are registered here and the devices already
        // present are reported before C_Initialize may return.
        runCompleteMutex_.Unlock();
    }
    WaitForStop(std::chrono::hours(24 * 365));
    startMutex_.Unlock();
}
