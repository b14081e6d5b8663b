#pragma once

#include <condition_variable>
#include <mutex>

#include "pkcs11/varnex_pkcs11.h"
#include "slots/CMonitor.h"

// Slots shared by every process that loads the module, the device monitor
// and the slot-event waits.
class CSlotManager {
public:
    CSlotManager() = default;
    virtual ~CSlotManager();
    CSlotManager(const CSlotManager &) = delete;
    CSlotManager &operator=(const CSlotManager &) = delete;

    CK_RV Init();
    CK_RV StartMonitor();
    void StopMonitor();

    // C_Finalize: wake every slot-event wait and refuse new ones until the
    // next C_Initialize clears the mark.
    void Finalize();
    void ClearFinalizing();
    bool IsFinalizing() const;

    CMonitor *GetMonitor() { return &monitor_; }
    // The monitor's device-event callback, on the monitor thread.
    static CK_RV OnDeviceEvent(void *context, const DeviceEvent *event);

    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *list, CK_ULONG *count);
    CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO *info);
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot);

private:
    CMonitor monitor_;
    mutable std::mutex eventLock_;
    std::condition_variable eventSignal_;
    bool finalizing_ = false;
};
