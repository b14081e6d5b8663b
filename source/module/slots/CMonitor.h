#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/CProcessMutex.h"
#include "pkcs11/varnex_pkcs11.h"
#include "platform/usb/UsbTypes.h"

class CUsbRunLoop;
class CUsbNotificationPort;

inline constexpr const char *kMonitorStartSuffix = "qx_monitor_start_mtx";
inline constexpr const char *kMonitorRunCompleteSuffix = "qx_monitor_run_complete_mtx";

// Device types of the supported tokens.
inline constexpr uint8_t kDeviceTypeMassStorage = 35;
inline constexpr uint8_t kDeviceTypeHid = 34;
inline constexpr uint8_t kDeviceTypeK7 = 4;

// States of a device record.
inline constexpr uint32_t kDeviceStatePresent = 32;
inline constexpr uint32_t kDeviceStateEmpty = 16;

// Device events handed to the slot manager.
inline constexpr CK_ULONG kDeviceEventArrival = 1;
inline constexpr CK_ULONG kDeviceEventRemoval = 2;

inline constexpr uint64_t kMaxSlotNumber = 255;

// One entry of the process's device table: slot number to device.
struct DeviceRecord {
    uint64_t slotNumber = 0;
    uint8_t deviceType = 0;                 // 0 until a device has been in the slot
    uint32_t state = kDeviceStateEmpty;
    std::string slotName;                   // "QX SLOT %d"
    std::string deviceName;                 // location id, "%08lx"; empty while no device
};

using DeviceMap = std::map<uint64_t, DeviceRecord>;

// What the monitor reports for an arrival or a removal. The device type and
// slot name are set for arrivals only.
struct DeviceEvent {
    CK_SLOT_ID slotId = 0;
    CK_ULONG event = 0;
    std::string deviceName;
    uint8_t deviceType = 0;
    std::string slotName;
};

// The slot manager's device-event callback; its result is ignored.
using DeviceEventCallback = CK_RV (*)(void *context, const DeviceEvent *event);

// Watches the USB bus for token arrivals and removals and numbers them.
// Only one process on the machine watches at a time: the monitor thread
// holds the start mutex for its whole life, and the monitors of other
// processes wait for it and take over when the watcher ends.
class CMonitor {
public:
    CMonitor();
    virtual ~CMonitor();
    CMonitor(const CMonitor &) = delete;
    CMonitor &operator=(const CMonitor &) = delete;

    // Stores the callback, opens or creates the start mutex and, while the
    // device table is empty, enters slot 1 as an empty slot.
    CK_RV Start(DeviceEventCallback callback, void *context);
    // Start with no callback (events are numbered but not reported).
    bool Prepare() { return Start(nullptr, nullptr) == CKR_OK; }

    // Starts the monitor thread and returns once it holds the run-complete
    // mutex, waits for the start mutex or has ended.
    bool StartThread();
    // Stops the monitor thread and returns once it has ended.
    void Stop();
    void StopThreads() { Stop(); }
    void RemoveStartMutex();

    DeviceMap CopyDeviceMap() const;
    // Mirrors a device event of the watching process: operation 1 arrival,
    // 2 removal.
    void UpdateTable(const std::string &deviceName, CK_ULONG operation, uint64_t slotNumber, uint8_t deviceType);

    // Set while this process's monitor thread watches the bus.
    bool IsWatching() const { return running_.load(std::memory_order_acquire); }

    // The device type of a (vendor id, product id) pair; 0 for anything but
    // a supported token.
    static uint8_t TypeFromUsbIds(uint16_t vendorId, uint16_t productId);

private:
    struct DeviceWatch;
    enum class ThreadState { Starting, Waiting, Holding, Ended };

    void ThreadProc();
    bool AcquireStartMutex();
    void Watch();
    void Signal(ThreadState state);
    bool WaitForStop(std::chrono::milliseconds timeout);

    static void OnMatchedThunk(void *context, const UsbDeviceId &device);
    static void OnTerminatedThunk(void *context, uint32_t locationId);
    void OnMatched(const UsbDeviceId &device);
    void OnTerminated(DeviceWatch *watch);
    bool OnArrival(const std::string &deviceName, uint8_t deviceType);
    void OnRemoval(const std::string &deviceName);
    CK_RV AllocSlotNumberLocked(uint64_t *slotNumber) const;
    void Report(const DeviceEvent &event);

    std::atomic<bool> running_{false};
    DeviceEventCallback callback_ = nullptr;
    void *context_ = nullptr;
    CProcessMutex startMutex_;
    CProcessMutex runCompleteMutex_;

    // Owned by the monitor thread while it runs.
    std::unique_ptr<CUsbRunLoop> runLoop_;
    CUsbNotificationPort *port_ = nullptr;
    std::map<uint64_t, std::unique_ptr<DeviceWatch>> watches_;

    std::thread thread_;
    mutable std::mutex stateLock_;
    std::condition_variable stateSignal_;
    bool stopRequested_ = false;
    ThreadState threadState_ = ThreadState::Ended;
};
