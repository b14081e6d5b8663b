#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "ipc/CProcessMutex.h"
#include "ipc/CShareMemory.h"
#include "ipc/ProcessNotifier.h"
#include "ipc/Semaphore.h"
#include "ipc/ThreadMutex.h"
#include "objects/ObjectSlotResolver.h"
#include "pkcs11/varnex_pkcs11.h"
#include "slots/CMonitor.h"
#include "slots/SharedSlotTable.h"
#include "slots/SlotEventRecord.h"

class CSlot;

// The process's table of slots. Slot ids agree between every process that
// loads the module: the device monitor of the one watching process numbers
// the devices, the shared slot table tells a starting process what is there,
// and the notification channel carries every change afterwards.
//
// Lock order: the global mutex (Init, destructor); the slot-change lock;
// the slot-table area's lock; a slot's lock; the event-queue lock.
//
// From its start to its shutdown it is the resolver through which objects
// find their slots.
class CSlotManager : public IObjectSlotResolver {
public:
    CSlotManager();
    virtual ~CSlotManager();
    CSlotManager(const CSlotManager &) = delete;
    CSlotManager &operator=(const CSlotManager &) = delete;

    CK_RV Init();
    CK_RV StartMonitor();
    // C_Initialize, once the watching process has reported the devices
    // present: attaches what the shared table lists and this process has
    // not (a message that came before the callback was set is lost), and
    // lets go of what the table says has gone. Returns once every such
    // slot is attached, the ones the listener is attaching too.
    CK_RV CatchUpWithTable();
    void StopMonitor();
    // The process's exit: leaves the channel, wakes the waits, and as the
    // last process removes the monitor's start mutex. Every object stays,
    // since threads of the application may still be inside the module.
    void Shutdown();

    CSlot *GetSlot(CK_SLOT_ID slotId);
    IObjectSlot *FindSlot(CK_SLOT_ID slotId) override;
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *list, CK_ULONG *count);
    CShareMemory *GetSlotTableArea() { return &slotTable_; }
    CMonitor *GetMonitor() { return &monitor_; }

    // C_Finalize: wakes every slot-event wait and refuses new ones until the
    // next C_Initialize clears the mark.
    void Finalize();
    // C_Finalize's logout: every slot of the process logged in ends its
    // login, on the card too (CSlot::LogOutOfCard).
    void EndLogins();
    // A shared count of a slot (SharedSlotTable), for a caller that holds
    // the slot; 0 when the table cannot be had.
    uint32_t SlotCount(CK_SLOT_ID slotId, SlotCounter counter);
    void CountSlotEvent(CK_SLOT_ID slotId, SlotCounter counter);
    void ClearFinalizing();
    bool IsFinalizing() const { return finalizing_.load(); }

    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot);
    CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID *slot, CK_ULONG *event, CK_ULONG *parameter);

    // Sends an event to every other registered process.
    void SendNotify(const SlotEventRecord &record);

    static CK_RV OnDeviceEvent(void *context, const DeviceEvent *event);
    static void OnProcessNotify(void *context, const uint8_t *message, uint32_t length);

    // A record from another process that brings the extended queue to this
    // many events empties it.
    static constexpr size_t kEventListLimit = 501;

private:
    CK_RV InitialSlotScan();
    // The table's records, read under its lock; false without table data.
    bool ReadTable(std::vector<SharedSlotRecord> *records);
    // True when the calling thread holds the lock of one of the slots.
    bool HoldsAnySlot();
    CK_RV HandleDeviceEvent(const DeviceEvent &event);
    void HandleProcessNotify(const SlotEventRecord &record);
    CSlot *InsertSlot(std::unique_ptr<CSlot> slot);
    // Under the event-queue lock.
    void QueueStandardLocked(CK_SLOT_ID slotId);
    void QueueExtendedLocked(const SlotEventRecord &record, bool fromOtherProcess);
    CK_RV Wait(Semaphore &semaphore, int &waiters, const std::function<bool()> &take);

    std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> slots_;
    CMonitor monitor_;
    Semaphore standardWait_;
    Semaphore extendedWait_;
    int standardWaiters_ = 0;
    int extendedWaiters_ = 0;
    bool collectingExtended_ = false;
    std::atomic<bool> finalizing_{false};
    std::atomic<bool> shutDown_{false};
    std::atomic<bool> firstProcess_{false};
    ThreadMutex eventLock_;
    std::set<CK_SLOT_ID> pendingSlots_;
    std::deque<SlotEventRecord> eventList_;
    // Held while a device event, another process's message or the catch-up
    // changes which tokens the slots hold, so that no two attach one slot.
    ThreadMutex slotChangeLock_;
    CShareMemory slotTable_;
    ProcessNotifier notifier_;
    CProcessMutex globalMutex_;
};
