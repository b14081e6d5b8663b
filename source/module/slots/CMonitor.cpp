#include "slots/CMonitor.h"

#include <cstdio>
#include <vector>

#include "BuildSettings.h"
#include "ipc/IpcNames.h"
#include "platform/usb/CUsbBus.h"
#include "platform/usb/CUsbNotificationPort.h"
#include "platform/usb/CUsbRunLoop.h"

namespace {

struct DeviceTypeEntry {
    uint16_t productId;  // 0: no product of this type is supported here
    uint8_t deviceType;
};

// (configured vendor id, product id) to device type. Only the three types
// with drivers have product ids; the others never match.
constexpr DeviceTypeEntry kDeviceTypes[] = {
    {0x0713, kDeviceTypeMassStorage}, {0, 18}, {0x0727, kDeviceTypeHid}, {0, 16}, {0, 17},
    {0, 3}, {0x0702, kDeviceTypeK7}, {0, 2}, {0, 6}, {0, 1},
};

// Registered for matching, in this order.
constexpr uint8_t kRegisteredTypes[] = {kDeviceTypeMassStorage, kDeviceTypeHid, kDeviceTypeK7};

// How often a thread that waits for another process tries the start mutex.
constexpr std::chrono::milliseconds kStartMutexPoll(50);

uint16_t ProductOf(uint8_t deviceType)
{
    for (const DeviceTypeEntry &entry : kDeviceTypes)
        if (entry.deviceType == deviceType)
            return entry.productId;
    return 0;
}

std::string SlotName(uint64_t slotNumber)
{
    char name[32];
    std::snprintf(name, sizeof name, "QX SLOT %d", static_cast<int>(slotNumber));
    return name;
}

// The process's device table, one per process, shared by every monitor
// object of the process.
std::mutex g_DeviceTableLock;
DeviceMap g_DeviceTable;

} // namespace

struct CMonitor::DeviceWatch {
    uint64_t notification = 0;
    char deviceName[16] = {};
    CMonitor *monitor = nullptr;
};

CMonitor::CMonitor() = default;

CMonitor::~CMonitor()
{
    Stop();
    std::lock_guard<std::mutex> hold(g_DeviceTableLock);
    g_DeviceTable.clear();
}

uint8_t CMonitor::TypeFromUsbIds(uint16_t vendorId, uint16_t productId)
{
    if (vendorId != VARNEX_USB_VENDOR_ID || productId == 0)
        return 0;
    for (const DeviceTypeEntry &entry : kDeviceTypes)
        if (entry.productId == productId)
            return entry.deviceType;
    return 0;
}

CK_RV CMonitor::Start(DeviceEventCallback callback, void *context)
{
    callback_ = callback;
    context_ = context;
    if (startMutex_.OpenOrCreate(IpcObjectName(kMonitorStartSuffix)) != kServiceOk)
        return CKR_GENERAL_ERROR;
    std::lock_guard<std::mutex> hold(g_DeviceTableLock);
    if (g_DeviceTable.empty()) {
        DeviceRecord first;
        first.slotNumber = 1;
        first.slotName = SlotName(1);
        g_DeviceTable[1] = first;
    }
    return CKR_OK;
}

bool CMonitor::StartThread()
{
    if (thread_.joinable())
        return true;
    running_.store(false, std::memory_order_release);
    auto loop = std::make_unique<CUsbRunLoop>();
    if (!loop->IsValid())
        return false;
    runLoop_ = std::move(loop);
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        stopRequested_ = false;
        threadState_ = ThreadState::Starting;
    }
    try {
        thread_ = std::thread([this] { ThreadProc(); });
    } catch (const std::system_error &) {
        runLoop_.reset();
        return false;
    }
    // The thread tells when it holds the run-complete mutex (so that
    // C_Initialize waits for the devices present), waits for another
    // process or has ended. No time limit: on a busy machine a new thread
    // may not run for a long while, and C_Initialize must not overtake it;
    // the thread gets to one of the three waiting at most for another
    // watcher's report of the devices present.
    std::unique_lock<std::mutex> lock(stateLock_);
    stateSignal_.wait(lock, [this] { return threadState_ != ThreadState::Starting; });
    return true;
}

void CMonitor::Stop()
{
    running_.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        stopRequested_ = true;
    }
    stateSignal_.notify_all();
    if (runLoop_)
        runLoop_->Stop();
    if (thread_.joinable())
        thread_.join();
    runLoop_.reset();
}

void CMonitor::RemoveStartMutex() { startMutex_.Destroy(); }

void CMonitor::Signal(ThreadState state)
{
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        threadState_ = state;
    }
    stateSignal_.notify_all();
}

bool CMonitor::WaitForStop(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(stateLock_);
    return stateSignal_.wait_for(lock, timeout, [this] { return stopRequested_; });
}

// The start mutex is taken only while the run-complete mutex is held, and a
// watcher keeps that until it has reported the devices present. So once this
// thread has held the run-complete mutex and found the start mutex taken, the
// watcher's report is done, and C_Initialize, which waits for this thread,
// cannot overtake it. Returns holding both.
bool CMonitor::AcquireStartMutex()
{
    if (runCompleteMutex_.Lock() != kServiceOk)
        return false;
    if (startMutex_.TryLock() == kServiceOk)
        return true;
    runCompleteMutex_.Unlock();
    // Another process watches. Trying again at intervals keeps this thread
    // answerable to a stop, so that it ends before the monitor does.
    Signal(ThreadState::Waiting);
    for (;;) {
        if (WaitForStop(kStartMutexPoll))
            return false;
        // Taken: a watcher reports, or somebody looks; the next round tries.
        if (runCompleteMutex_.TryLock() != kServiceOk)
            continue;
        if (startMutex_.TryLock() == kServiceOk)
            return true;
        runCompleteMutex_.Unlock();
        // The last process of a generation removes the start mutex; whoever
        // waited on the old one starts the next generation's.
        if (!startMutex_.StillExists()) {
            startMutex_.Detach();
            if (startMutex_.OpenOrCreate(IpcObjectName(kMonitorStartSuffix)) != kServiceOk)
                return false;
        }
    }
}

void CMonitor::ThreadProc()
{
    if (runCompleteMutex_.OpenOrCreate(IpcObjectName(kMonitorRunCompleteSuffix)) != kServiceOk ||
        !AcquireStartMutex()) {
        Signal(ThreadState::Ended);
        return;
    }
    running_.store(true, std::memory_order_release);
    Signal(ThreadState::Holding);
    Watch();
    running_.store(false, std::memory_order_release);
    startMutex_.Unlock();
    Signal(ThreadState::Ended);
}

// With the start mutex and the run-complete mutex held: registers the
// notifications, reports the devices present, releases the run-complete
// mutex and runs the loop until stopped.
void CMonitor::Watch()
{
    CUsbNotificationPort port(CUsbBus::Instance().Backends());
    if (!port.Attach(runLoop_.get())) {
        runCompleteMutex_.Unlock();
        return;
    }
    port_ = &port;
    for (uint8_t type : kRegisteredTypes)
        port.AddMatchingNotification(VARNEX_USB_VENDOR_ID, ProductOf(type), &CMonitor::OnMatchedThunk, this);
    runCompleteMutex_.Unlock();
    runLoop_->Run();
    port.Detach();
    port_ = nullptr;
    watches_.clear();
}

void CMonitor::OnMatchedThunk(void *context, const UsbDeviceId &device)
{
    static_cast<CMonitor *>(context)->OnMatched(device);
}

void CMonitor::OnTerminatedThunk(void *context, uint32_t)
{
    auto *watch = static_cast<DeviceWatch *>(context);
    if (watch && watch->monitor)
        watch->monitor->OnTerminated(watch);
}

void CMonitor::OnMatched(const UsbDeviceId &device)
{
    if (!IsWatching() || !port_)
        return;
    auto watch = std::make_unique<DeviceWatch>();
    watch->monitor = this;
    std::snprintf(watch->deviceName, sizeof watch->deviceName, "%08lx", static_cast<unsigned long>(device.locationId));
    OnArrival(watch->deviceName, TypeFromUsbIds(device.vendorId, device.productId));
    uint64_t handle = 0;
    if (port_->AddTerminationNotification(device.locationId, &CMonitor::OnTerminatedThunk, watch.get(), &handle) !=
        kUsbSuccess)
        return;
    watch->notification = handle;
    watches_[handle] = std::move(watch);
}

void CMonitor::OnTerminated(DeviceWatch *watch)
{
    if (IsWatching())
        OnRemoval(watch->deviceName);
    watches_.erase(watch->notification);
}

bool CMonitor::OnArrival(const std::string &deviceName, uint8_t deviceType)
{
    if (deviceType == 0)
        return false;
    DeviceEvent event;
    {
        std::lock_guard<std::mutex> hold(g_DeviceTableLock);
        for (const auto &[number, record] : g_DeviceTable)
            if (record.deviceName == deviceName)
                return true;  // known, e.g. reported by the previous watcher
        DeviceRecord *target = nullptr;
        for (auto &[number, record] : g_DeviceTable)
            if (record.deviceName.empty()) {
                target = &record;
                break;
            }
        if (!target) {
            uint64_t number = 0;
            if (AllocSlotNumberLocked(&number) != CKR_OK)
                return false;
            DeviceRecord record;
            record.slotNumber = number;
            record.slotName = SlotName(number);
            target = &(g_DeviceTable[number] = record);
        }
        target->deviceType = deviceType;
        target->deviceName = deviceName;
        target->state = kDeviceStatePresent;
        event.slotId = target->slotNumber;
        event.event = kDeviceEventArrival;
        event.deviceName = deviceName;
        event.deviceType = deviceType;
        event.slotName = target->slotName;
    }
    Report(event);
    return true;
}

void CMonitor::OnRemoval(const std::string &deviceName)
{
    DeviceEvent event;
    {
        std::lock_guard<std::mutex> hold(g_DeviceTableLock);
        DeviceRecord *target = nullptr;
        for (auto &[number, record] : g_DeviceTable)
            if (record.deviceName == deviceName) {
                target = &record;
                break;
            }
        if (!target)
            return;
        target->deviceName.clear();
        target->state = kDeviceStateEmpty;
        event.slotId = target->slotNumber;
        event.event = kDeviceEventRemoval;
        event.deviceName = deviceName;
    }
    Report(event);
}

void CMonitor::Report(const DeviceEvent &event)
{
    // Called without the table lock: the slot manager may read the table.
    if (callback_)
        callback_(context_, &event);
}

CK_RV CMonitor::AllocSlotNumberLocked(uint64_t *slotNumber) const
{
    for (uint64_t number = 1; number <= kMaxSlotNumber; ++number)
        if (!g_DeviceTable.count(number)) {
            *slotNumber = number;
            return CKR_OK;
        }
    return CKR_GENERAL_ERROR;
}

DeviceMap CMonitor::CopyDeviceMap() const
{
    std::lock_guard<std::mutex> hold(g_DeviceTableLock);
    return g_DeviceTable;
}

void CMonitor::UpdateTable(const std::string &deviceName, CK_ULONG operation, uint64_t slotNumber, uint8_t deviceType)
{
    std::lock_guard<std::mutex> hold(g_DeviceTableLock);
    if (operation == kDeviceEventRemoval) {
        for (auto &[number, record] : g_DeviceTable)
            if (record.deviceName == deviceName) {
                record.deviceName.clear();
                record.state = kDeviceStateEmpty;
                return;
            }
        return;
    }
    if (operation != kDeviceEventArrival)
        return;
    // An empty name matches any record without a device.
    for (const auto &[number, record] : g_DeviceTable)
        if (record.deviceName == deviceName)
            return;
    if (slotNumber == 0 || slotNumber > kMaxSlotNumber)
        return;
    DeviceRecord &record = g_DeviceTable[slotNumber];
    record.slotNumber = slotNumber;
    record.deviceName = deviceName;
    record.state = kDeviceStatePresent;
    record.deviceType = deviceType;
    record.slotName = SlotName(slotNumber);
}
