#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "QXSlot.h"

// The receiver of the slot manager's messages (the main window). Called on
// the monitor thread; it must not wait for the GUI thread.
class QXSlotMgrDelegate {
public:
    virtual ~QXSlotMgrDelegate() = default;
    virtual void insertSlot(std::shared_ptr<QXSlot> slot) = 0;
    virtual void removeSlot(std::shared_ptr<QXSlot> slot) = 0;
    // The token's certificates changed: its rows go as on a removal, and
    // it comes back at the next refresh.
    virtual void certificatesChanged(std::shared_ptr<QXSlot> slot) { removeSlot(std::move(slot)); }
};

// A slot message: the slot id as decimal text and one of the manager's
// three kind objects, compared by identity.
struct QXSlotMessage {
    std::optional<std::string> slotId;
    const std::string *messageType = nullptr;
};

// The manager's registry of slots and the monitor thread that follows token
// insertion and removal through the module's extended slot-event wait.
class QXSlotMgr {
public:
    static QXSlotMgr *getQXSlotMgr();
    static void removeQXSlotMgr();

    QXSlotMgr();
    ~QXSlotMgr();
    QXSlotMgr(const QXSlotMgr &) = delete;
    QXSlotMgr &operator=(const QXSlotMgr &) = delete;

    // The module to bind on the first use of the binding.
    void setModulePath(std::string path) { m_modulePath = std::move(path); }
    void setDelegate(QXSlotMgrDelegate *delegate) { m_delegate = delegate; }

    bool startMonitor();
    // Finalizes the module, which ends the monitor's wait, joins the thread,
    // drops the registry and unloads the module.
    void stopMonitor();
    bool isMonitorRunning() const { return m_monitorRunning; }

    void slotMgr(const QXSlotMessage &message);
    std::shared_ptr<QXSlot> getSlot(CK_SLOT_ID slotId);
    void insertSlot(std::shared_ptr<QXSlot> slot, CK_SLOT_ID slotId);
    void deleteSlot(CK_SLOT_ID slotId);
    bool _addSlot(CK_SLOT_ID slotId);
    bool _tokenInserted(CK_SLOT_ID slotId);
    bool _tokenRemoved(CK_SLOT_ID slotId);

    const std::string m_isAdd{"AddSlot"};
    const std::string m_isDel{"DelSlot"};
    const std::string m_certCreat{"certCreat"};

    // The message an event code builds; nullptr for codes that build none.
    const std::string *kindForEvent(CK_ULONG code) const;

private:
    void monitorThread();
    void firstFindSlot();

    std::string m_modulePath;
    QXSlotMgrDelegate *m_delegate = nullptr;
    std::thread m_monitorThread;
    std::atomic<bool> m_bNeedStopMonitor{false};
    std::atomic<bool> m_monitorRunning{false};
    std::mutex m_slotsMutex;
    std::map<std::string, std::shared_ptr<QXSlot>> m_slotsDict;
};
