#include "slots/CSlotManager.h"

#include "core/ByteHelpers.h"
#include "core/ModuleConfig.h"

namespace {
// Slot 1 exists from start-up, empty until a token arrives.
constexpr CK_SLOT_ID kFirstSlot = 1;
} // namespace

CSlotManager::~CSlotManager() { Finalize(); }

CK_RV CSlotManager::Init()
{
    return monitor_.Start(&CSlotManager::OnDeviceEvent, this);
}

CK_RV CSlotManager::OnDeviceEvent(void *, const DeviceEvent *)
{
    // Slots are not built from device events yet.
    return CKR_OK;
}

CK_RV CSlotManager::StartMonitor()
{
    // Returns once the monitor thread holds the run-complete mutex or waits
    // for another process's monitor.
    return monitor_.StartThread() ? CKR_OK : CKR_GENERAL_ERROR;
}

void CSlotManager::StopMonitor() { monitor_.Stop(); }

void CSlotManager::Finalize()
{
    {
        std::lock_guard<std::mutex> lock(eventLock_);
        finalizing_ = true;
    }
    eventSignal_.notify_all();
}

void CSlotManager::ClearFinalizing()
{
    std::lock_guard<std::mutex> lock(eventLock_);
    finalizing_ = false;
}

bool CSlotManager::IsFinalizing() const
{
    std::lock_guard<std::mutex> lock(eventLock_);
    return finalizing_;
}

CK_RV CSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *list, CK_ULONG *count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG needed = tokenPresent ? 0 : 1;
    if (!list) {
        *count = needed;
        return CKR_OK;
    }
    if (*count < needed) {
        *count = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (needed)
        list[0] = kFirstSlot;
    *count = needed;
    return CKR_OK;
}

CK_RV CSlotManager::GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO *info)
{
    if (slotId != kFirstSlot)
        return CKR_SLOT_ID_INVALID;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    PadCopy(info->slotDescription, "QX SLOT 1", sizeof info->slotDescription);
    PadCopy(info->manufacturerID, g_ModuleConfig.TokenManufacturer, sizeof info->manufacturerID);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot)
{
    (void)slot;
    std::unique_lock<std::mutex> lock(eventLock_);
    if (finalizing_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (flags & CKF_DONT_BLOCK)
        return CKR_NO_EVENT;
    eventSignal_.wait(lock, [this] { return finalizing_; });
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}
