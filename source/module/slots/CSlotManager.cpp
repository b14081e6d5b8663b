#include "slots/CSlotManager.h"

#include <vector>

#include "ipc/IpcNames.h"
#include "slots/CSlot.h"
#include "slots/SharedSlotTable.h"
#include "slots/SlotEventCode.h"
#include "store/CStoreBase.h"

namespace {

constexpr const char *kGlobalMutexSuffix = "_global_mtx";
constexpr const char *kChannelSuffix = "_process_notify";
constexpr const char *kSlotTableSuffix = "_slotmgr";

SlotEventRecord RecordOf(const DeviceEvent &event)
{
    SlotEventRecord record;
    record.SlotId = static_cast<uint32_t>(event.slotId);
    record.EventCode = static_cast<uint32_t>(event.event);
    record.Extra = event.deviceType;
    record.DeviceName = event.deviceName;
    if (event.event == kEventTokenArrived)
        record.SlotName = event.slotName;
    return record;
}

} // namespace

CSlotManager::CSlotManager() = default;

CSlotManager::~CSlotManager() { Shutdown(); }

void CSlotManager::Shutdown()
{
    if (shutDown_.exchange(true))
        return;
    bool locked = globalMutex_.Lock() == kServiceOk;
    {
        ProcessMutexHolder holdGlobal(locked ? &globalMutex_ : nullptr);
        notifier_.Unregister(0);
        Finalize();
        RemoveObjectSlotResolver(this);
        if (notifier_.GetCount() == 0)
            monitor_.RemoveStartMutex();
    }
    // As the channel's last user, this removes its table and mutex.
    notifier_.Close();
}

CK_RV CSlotManager::Init()
{
    firstProcess_ = false;
    if (globalMutex_.OpenOrCreate(IpcObjectName(kGlobalMutexSuffix)) != kServiceOk)
        return CKR_GENERAL_ERROR;
    // Going on unlocked would let two processes format the shared segment
    // under each other's feet.
    if (globalMutex_.Lock() != kServiceOk)
        return CKR_GENERAL_ERROR;
    ProcessMutexHolder holdGlobal(&globalMutex_);

    if (notifier_.Open(IpcObjectName(kChannelSuffix).c_str()) != kServiceOk)
        return CKR_GENERAL_ERROR;
    uint32_t live = 0;
    if (notifier_.CountLive(&live) == kServiceOk && live == 0)
        firstProcess_ = true;
    uint32_t started = notifier_.Start();
    // A retried start finds this process registered already.
    if (started != kServiceOk && started != kServiceExists)
        return CKR_GENERAL_ERROR;
    if (!slotTable_.IsOpen() && slotTable_.Create(IpcObjectName(kSlotTableSuffix), SharedSlotTable::kAreaSize) != kServiceOk)
        return CKR_GENERAL_ERROR;
    // Before the first token is attached: its certificates look up their
    // containers while they load.
    SetObjectSlotResolver(this);
    CK_RV rv = monitor_.Start(&CSlotManager::OnDeviceEvent, this);
    if (rv != CKR_OK)
        return rv;
    if (firstProcess_)
        slotTable_.Format();
    InitialSlotScan();
    notifier_.SetCallback(&CSlotManager::OnProcessNotify, this);
    return CKR_OK;
}

CK_RV CSlotManager::InitialSlotScan()
{
    ThreadMutexHolder change(slotChangeLock_);
    std::vector<SharedSlotRecord> records;
    {
        if (slotTable_.Lock() != kServiceOk)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder holdTable(&slotTable_);
        if (!slotTable_.GetData())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        SharedSlotTable table(slotTable_.GetData(), slotTable_.GetSize());
        DeviceMap devices = monitor_.CopyDeviceMap();
        if (devices.empty())
            return CKR_OK;
        if (slotTable_.GetChangeCounter() == 0) {
            std::vector<SharedSlotRecord> fill;
            for (const auto &[number, device] : devices) {
                SharedSlotRecord record;
                record.SlotId = static_cast<uint32_t>(number);
                record.SlotName = device.slotName;
                record.DeviceType = device.deviceType;
                record.DevicePresent = !device.deviceName.empty();
                record.DeviceName = device.deviceName;
                fill.push_back(record);
            }
            table.Fill(fill);
            slotTable_.BumpChangeCounter();
        }
        records = table.Records();
    }

    // The tokens are attached with the table released: attaching waits for
    // each slot's lock, which a client of another process may hold while it
    // lists the slots.
    for (const SharedSlotRecord &record : records) {
        if (GetSlot(record.SlotId))
            continue; // a retried start keeps what it built
        CSlot *slot = InsertSlot(std::make_unique<CSlot>(record.SlotId, record.SlotName, firstProcess_));
        std::string device = record.DevicePresent ? record.DeviceName : std::string();
        slot->AttachToken(device, record.DeviceType);
        monitor_.UpdateTable(device, kDeviceEventArrival, record.SlotId, static_cast<uint8_t>(record.DeviceType));
    }
    return CKR_OK;
}

bool CSlotManager::ReadTable(std::vector<SharedSlotRecord> *records)
{
    if (slotTable_.Lock() != kServiceOk)
        return false;
    ShareMemoryLockHolder holdTable(&slotTable_);
    if (!slotTable_.GetData())
        return false;
    *records = SharedSlotTable(slotTable_.GetData(), slotTable_.GetSize()).Records();
    return true;
}

bool CSlotManager::HoldsAnySlot()
{
    ThreadMutexHolder hold(eventLock_);
    for (const auto &[id, slot] : slots_)
        if (slot && slot->IsHeldByCaller())
            return true;
    return false;
}

CK_RV CSlotManager::CatchUpWithTable()
{
    // Waits for a message being handled now, whose attachment is then done;
    // but a caller that holds a slot (E_LockSlot across C_Finalize) may hold
    // the very slot that attachment waits for, and leaves it to the listener.
    const bool onlyTry = HoldsAnySlot();
    if (onlyTry && !slotChangeLock_.TryLock())
        return CKR_OK;
    ThreadMutexHolder change(slotChangeLock_);
    if (onlyTry)
        slotChangeLock_.Unlock();  // the holder's own hold remains
    std::vector<SharedSlotRecord> records;
    if (!ReadTable(&records))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (const SharedSlotRecord &record : records) {
        CSlot *slot = GetSlot(record.SlotId);
        const bool present = slot && slot->IsTokenPresent();
        // Every process lists the slots of the table, empty ones too.
        if (!slot) {
            slot = InsertSlot(std::make_unique<CSlot>(record.SlotId, record.SlotName, firstProcess_));
            if (!record.DevicePresent)
                slot->AttachToken(std::string(), record.DeviceType);
        }
        if (record.DevicePresent && !present) {
            slot->Init(record.SlotId, record.SlotName, firstProcess_);
            slot->AttachToken(record.DeviceName, record.DeviceType);
            monitor_.UpdateTable(record.DeviceName, kDeviceEventArrival, record.SlotId,
                                 static_cast<uint8_t>(record.DeviceType));
        } else if (!record.DevicePresent && present) {
            // The watcher erased the shared copies when it saw the device go.
            for (const auto &[number, device] : monitor_.CopyDeviceMap())
                if (number == record.SlotId && !device.deviceName.empty())
                    monitor_.UpdateTable(device.deviceName, kDeviceEventRemoval, number, device.deviceType);
            slot->DetachToken(TokenDetach::RemovedElsewhere);
        }
    }
    return CKR_OK;
}

CK_RV CSlotManager::StartMonitor()
{
    return monitor_.StartThread() ? CKR_OK : CKR_GENERAL_ERROR;
}

void CSlotManager::StopMonitor() { monitor_.Stop(); }

CSlot *CSlotManager::GetSlot(CK_SLOT_ID slotId)
{
    ThreadMutexHolder hold(eventLock_);
    auto it = slots_.find(slotId);
    return it == slots_.end() ? nullptr : it->second.get();
}

IObjectSlot *CSlotManager::FindSlot(CK_SLOT_ID slotId) { return GetSlot(slotId); }

CSlot *CSlotManager::InsertSlot(std::unique_ptr<CSlot> slot)
{
    ThreadMutexHolder hold(eventLock_);
    CSlot *raw = slot.get();
    raw->SharePinTries(&slotTable_);
    slots_[slot->GetSlotId()] = std::move(slot);
    return raw;
}

CK_RV CSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID *list, CK_ULONG *count)
{
    if (slotTable_.Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    ShareMemoryLockHolder holdTable(&slotTable_);
    if (!count)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    {
        ThreadMutexHolder hold(eventLock_);
        for (const auto &[id, slot] : slots_) {
            if (!tokenPresent || slot->IsTokenPresent())
                ids.push_back(id);
        }
    }
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

void CSlotManager::Finalize()
{
    finalizing_ = true;
    ThreadMutexHolder hold(eventLock_);
    // One post for every blocked waiter; a spare post only costs a waiter
    // one more look at its empty queue.
    if (standardWait_.IsOpen()) {
        for (int i = 0; i < std::max(standardWaiters_, 1); ++i)
            standardWait_.Post();
    }
    if (extendedWait_.IsOpen()) {
        for (int i = 0; i < std::max(extendedWaiters_, 1); ++i)
            extendedWait_.Post();
    }
}

void CSlotManager::EndLogins()
{
    std::vector<CSlot *> loggedIn;
    {
        ThreadMutexHolder hold(eventLock_);
        for (const auto &[id, slot] : slots_)
            if (slot && !slot->IsPublic())
                loggedIn.push_back(slot.get());
    }
    // Slots live as long as the slot manager: the pointers stay good.
    for (CSlot *slot : loggedIn) {
        if (slot->Lock() != CKR_OK)
            continue;
        SlotLockHolder hold(slot);
        slot->LogOutOfCard();
    }
}

uint32_t CSlotManager::SlotCount(CK_SLOT_ID slotId, SlotCounter counter)
{
    if (slotTable_.Lock() != kServiceOk)
        return 0;
    ShareMemoryLockHolder holdTable(&slotTable_);
    if (!slotTable_.GetData())
        return 0;
    return SharedSlotTable(slotTable_.GetData(), slotTable_.GetSize()).Counter(static_cast<uint32_t>(slotId), counter);
}

void CSlotManager::CountSlotEvent(CK_SLOT_ID slotId, SlotCounter counter)
{
    if (slotTable_.Lock() != kServiceOk)
        return;
    ShareMemoryLockHolder holdTable(&slotTable_);
    if (slotTable_.GetData())
        SharedSlotTable(slotTable_.GetData(), slotTable_.GetSize()).Increment(static_cast<uint32_t>(slotId), counter);
}

void CSlotManager::ClearFinalizing() { finalizing_ = false; }

void CSlotManager::QueueStandardLocked(CK_SLOT_ID slotId)
{
    pendingSlots_.insert(slotId);
    if (standardWait_.IsOpen())
        standardWait_.Post();
}

void CSlotManager::QueueExtendedLocked(const SlotEventRecord &record, bool fromOtherProcess)
{
    if (!collectingExtended_)
        return;
    eventList_.push_back(record);
    if (fromOtherProcess && eventList_.size() >= kEventListLimit) {
        // Nobody is taking the events: drop them, and stop collecting until
        // a thread waits again (a thread blocked right now keeps it going).
        eventList_.clear();
        collectingExtended_ = extendedWaiters_ > 0;
        return;
    }
    extendedWait_.Post();
}

CK_RV CSlotManager::Wait(Semaphore &semaphore, int &waiters, const std::function<bool()> &take)
{
    for (;;) {
        {
            // Checked under the lock that Finalize posts under, so a wait
            // that begins while it runs is either counted or refused.
            ThreadMutexHolder hold(eventLock_);
            if (finalizing_)
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            if (take())
                return CKR_OK;
            ++waiters;
        }
        semaphore.Wait();
        {
            ThreadMutexHolder hold(eventLock_);
            --waiters;
        }
        if (finalizing_)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID *slot)
{
    if (finalizing_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto take = [&] {
        if (pendingSlots_.empty())
            return false;
        *slot = *pendingSlots_.begin();
        pendingSlots_.erase(pendingSlots_.begin());
        return true;
    };
    {
        ThreadMutexHolder hold(eventLock_);
        if (!standardWait_.IsOpen() && standardWait_.Create() != kServiceOk)
            return CKR_GENERAL_ERROR;
        if (take())
            return CKR_OK;
    }
    if (flags == CKF_DONT_BLOCK)
        return CKR_NO_EVENT;
    return Wait(standardWait_, standardWaiters_, take);
}

CK_RV CSlotManager::WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID *slot, CK_ULONG *event, CK_ULONG *parameter)
{
    if (finalizing_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto take = [&] {
        if (eventList_.empty())
            return false;
        const SlotEventRecord &oldest = eventList_.front();
        *slot = oldest.SlotId;
        if (event)
            *event = oldest.EventCode;
        if (parameter)
            *parameter = oldest.Parameter;
        eventList_.pop_front();
        return true;
    };
    {
        ThreadMutexHolder hold(eventLock_);
        if (!extendedWait_.IsOpen() && extendedWait_.Create() != kServiceOk)
            return CKR_GENERAL_ERROR;
        collectingExtended_ = true;
        if (take())
            return CKR_OK;
    }
    if (flags == CKF_DONT_BLOCK)
        return CKR_NO_EVENT;
    return Wait(extendedWait_, extendedWaiters_, take);
}

void CSlotManager::SendNotify(const SlotEventRecord &record)
{
    auto message = NotifyMessage::Encode(record);
    if (message)
        notifier_.Send(0, message->data(), static_cast<uint32_t>(message->size()));
}

CK_RV CSlotManager::OnDeviceEvent(void *context, const DeviceEvent *event)
{
    if (!context || !event)
        return CKR_ARGUMENTS_BAD;
    return static_cast<CSlotManager *>(context)->HandleDeviceEvent(*event);
}

CK_RV CSlotManager::HandleDeviceEvent(const DeviceEvent &event)
{
    firstProcess_ = true;
    ThreadMutexHolder change(slotChangeLock_);
    SlotEventRecord record = RecordOf(event);
    bool arrival = event.event == kEventTokenArrived;
    CSlot *slot = nullptr;
    bool attachNow = false;
    bool reinit = false;
    {
        if (slotTable_.Lock() != kServiceOk)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder holdTable(&slotTable_);
        if (!slotTable_.GetData())
            return CKR_ARGUMENTS_BAD;
        SharedSlotTable table(slotTable_.GetData(), slotTable_.GetSize());
        slot = GetSlot(event.slotId);
        if (arrival) {
            if (slot && slot->IsTokenPresent())
                return CKR_OK;
            SharedSlotRecord shared{record.SlotId, true, event.slotName, event.deviceName, event.deviceType};
            // The table holds 11 slots: a further token gets no slot, like an
            // unsupported device, until a record frees.
            if (!table.RecordArrival(shared))
                return CKR_OK;
            slotTable_.BumpChangeCounter();
            reinit = slot != nullptr;
            if (!slot)
                slot = InsertSlot(std::make_unique<CSlot>(event.slotId, event.slotName, true));
            attachNow = true;
        } else if (table.RecordRemoval(record.SlotId)) {
            slotTable_.BumpChangeCounter();
            if (slot)
                slot->MarkTokenRemoved();
        } else {
            slot = nullptr; // no present record: the slot keeps its token
        }
    }

    // The slot's own lock is taken only now, with the table released: a
    // client that holds the slot (E_LockSlot) and lists the slots meanwhile
    // must not wait for us while we wait for it.
    if (attachNow) {
        if (reinit)
            slot->Init(event.slotId, event.slotName, true);
        if (slot->AttachToken(event.deviceName, event.deviceType) == CKR_OK && slot->GetStore()) {
            // Under the slot lock: another thread of the process may already
            // be refreshing the new store, which rewrites its token info.
            CK_RV rv = slot->Lock();
            if (rv != CKR_OK)
                return rv;
            SlotLockHolder held(slot);
            if (CStoreBase *store = slot->GetStore())
                rv = store->ReopenPrivateSegment();
            if (rv != CKR_OK)
                return rv;
        }
    } else if (slot) {
        slot->OnNotifyEvent(&record, 0);
        slot->DestroyTokenLock();
        slot->DetachToken(TokenDetach::Removed);
    }

    {
        ThreadMutexHolder hold(eventLock_);
        QueueStandardLocked(event.slotId);
        QueueExtendedLocked(record, false);
    }
    SendNotify(record);
    return CKR_OK;
}

void CSlotManager::OnProcessNotify(void *context, const uint8_t *message, uint32_t length)
{
    if (!context || !message)
        return;
    auto record = NotifyMessage::Decode(message, length);
    if (record)
        static_cast<CSlotManager *>(context)->HandleProcessNotify(*record);
}

void CSlotManager::HandleProcessNotify(const SlotEventRecord &record)
{
    ThreadMutexHolder change(slotChangeLock_);
    CSlot *slot = GetSlot(record.SlotId);
    bool hadSlot = slot != nullptr;
    if (record.EventCode == kEventTokenArrived) {
        if (slot && slot->IsTokenPresent())
            return;
        if (slot) {
            slot->Init(record.SlotId, record.SlotName, firstProcess_);
        } else {
            if (record.DeviceName.empty())
                return;
            slot = InsertSlot(std::make_unique<CSlot>(record.SlotId, record.SlotName, firstProcess_));
        }
        // A token that cannot be attached keeps its slot, as in the watching
        // process, so that every process lists the same slots.
        slot->AttachToken(record.DeviceName, record.Extra);
    }
    if (!slot)
        return;
    slot->OnNotifyEvent(&record, record.Parameter);
    if (record.EventCode == kEventTokenArrived || record.EventCode == kEventTokenRemoved)
        monitor_.UpdateTable(record.DeviceName, record.EventCode, record.SlotId, static_cast<uint8_t>(record.Extra));
    {
        ThreadMutexHolder hold(eventLock_);
        QueueExtendedLocked(record, true);
        if (record.EventCode == kEventTokenArrived || record.EventCode == kEventTokenRemoved)
            QueueStandardLocked(record.SlotId);
    }
    if (record.EventCode == kEventTokenRemoved && hadSlot)
        slot->DetachToken(TokenDetach::RemovedElsewhere);
}
