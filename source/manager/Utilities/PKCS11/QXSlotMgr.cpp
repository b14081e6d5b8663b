/*
 * Keeps a registry of slots in step with the module's events and passes changes to a delegate.
 * startMonitor binds the module and starts a thread that first reports the tokens already present,
 * then waits for events; each one is turned into a message and handled by slotMgr on that same
 * thread. The registry has its own mutex, taken for single lookups and edits and not held during
 * delegate calls. stopMonitor must run before another start.
 */
#include "QXSlotMgr.h"

#include <vector>

#include "ManagerSettings.h"
#include "QXMgrCPKCS11.h"

namespace {

std::mutex gInstanceMutex;
std::unique_ptr<QXSlotMgr> gInstance;

// slotMgr turns this text back into a number. The map sorts by text, so "10" comes before "2".
std::string Key(CK_SLOT_ID slotId)
{
    return std::to_string(slotId);
}

} // namespace

QXSlotMgr *QXSlotMgr::getQXSlotMgr()
{
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance)
        gInstance = std::make_unique<QXSlotMgr>();
    return gInstance.get();
}

void QXSlotMgr::removeQXSlotMgr()
{
    // Destroyed after the lock is released: the destructor joins the monitor thread, which would
    // hang if that thread were waiting in getQXSlotMgr for this mutex.
    std::unique_ptr<QXSlotMgr> manager;
    {
        std::lock_guard lock(gInstanceMutex);
        manager = std::move(gInstance);
    }
}

QXSlotMgr::QXSlotMgr() : m_modulePath(VARNEX_MODULE_INSTALL_PATH) {}

QXSlotMgr::~QXSlotMgr()
{
    stopMonitor();
}

bool QXSlotMgr::startMonitor()
{
    // A thread that has ended by itself is still joinable, so stopMonitor is needed before a
    // restart.
    if (m_monitorThread.joinable())
        return false;
    QXMgrCPKCS11 *binding = QXMgrCPKCS11::getQXMgrCPKCS11Inst(m_modulePath);
    CK_FUNCTION_LIST *f = binding->GetP11Func();
    const CK_RV rv = f ? f->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
    // Binding has already initialized the module, so "already initialized" is an expected answer
    // here.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return false;
    m_bNeedStopMonitor = false;
    // Set before the thread starts; set afterwards, it could overwrite the false of a monitor that
    // ended at once.
    m_monitorRunning = true;
    m_monitorThread = std::thread([this] { monitorThread(); });
    return true;
}

void QXSlotMgr::stopMonitor()
{
    // The flag goes first, so that the loop ends whatever result the released wait returns.
    m_bNeedStopMonitor = true;
    if (QXMgrCPKCS11 *binding = QXMgrCPKCS11::Current())
        binding->Finalize();
    // The thread uses function pointers from the binding, so it must be finished before the module
    // is unloaded below.
    if (m_monitorThread.joinable())
        m_monitorThread.join();
    {
        std::lock_guard lock(m_slotsMutex);
        // Destroying a slot may call C_CloseSession through the module's function list, so the
        // registry is emptied while the library is still loaded.
        m_slotsDict.clear();
    }
    QXMgrCPKCS11::removeQXMgrCPKCS11();
}

// The address returned is what counts: slotMgr compares pointers, so another string reading
// "AddSlot" would match nothing.
const std::string *QXSlotMgr::kindForEvent(CK_ULONG code) const
{
    switch (code) {
    case 1: return &m_isAdd;
    case 2: return &m_isDel;
    case 3:
    case 0x103:
    case 0x104: return &m_certCreat;
    default: return nullptr;
    }
}

void QXSlotMgr::monitorThread()
{
    QXMgrCPKCS11 *binding = QXMgrCPKCS11::Current();
    CK_FUNCTION_LIST *f = binding ? binding->GetP11Func() : nullptr;
    AUX_FUNC_LIST *aux = binding ? binding->GetP11AuxFunc() : nullptr;
    if (f && aux && aux->E_WaitForSlotEventEx) {
        // An exception leaving a thread function would end the process; here it costs the rest of
        // the first scan, and in the loop below just one message.
        try {
            firstFindSlot();
        } catch (...) {
        }
        while (!m_bNeedStopMonitor) {
            CK_SLOT_ID slotId = 0;
            CK_ULONG code = 0, param = 0;
            if (aux->E_WaitForSlotEventEx(0, &slotId, &code, &param, nullptr) != CKR_OK)
                break;
            try {
                if (const std::string *kind = kindForEvent(code))
                    slotMgr({Key(slotId), kind});
            } catch (...) {
            }
        }
    }
    m_monitorRunning = false;
}

void QXSlotMgr::firstFindSlot()
{
    CK_FUNCTION_LIST *f = QXMgrCPKCS11::Current()->GetP11Func();
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0)
        return;
    std::vector<CK_SLOT_ID> ids(count);
    if (f->C_GetSlotList(CK_TRUE, ids.data(), &count) != CKR_OK || count == 0)
        return;
    // The second call may report fewer slots than the first, so the unused tail is cut off.
    ids.resize(count);
    // In list order on this thread: no message may outlive the manager.
    for (CK_SLOT_ID id : ids) {
        if (m_bNeedStopMonitor)
            return;
        {
            std::lock_guard lock(m_slotsMutex);
            if (m_slotsDict.count(Key(id)))
                return;
        }
        CK_SLOT_INFO info{};
        if (f->C_GetSlotInfo(id, &info) != CKR_OK)
            return;
        // The kind stays null unless the registry changed, and slotMgr drops a message without
        // one.
        QXSlotMessage message{Key(id), nullptr};
        if (info.flags & CKF_TOKEN_PRESENT) {
            if (_tokenInserted(id))
                message.messageType = &m_isAdd;
        } else if (_tokenRemoved(id)) {
            message.messageType = &m_isDel;
        }
        slotMgr(message);
    }
}

void QXSlotMgr::slotMgr(const QXSlotMessage &message)
{
    if (!message.slotId || !message.messageType)
        return;
    // stoul throws on text that is not a number; on the monitor thread the caller catches it.
    const CK_SLOT_ID id = std::stoul(*message.slotId);
    if (message.messageType == &m_isAdd) {
        _tokenInserted(id);
        // getSlot gives null if registering failed, and the delegate then hears nothing. A slot
        // registered earlier keeps its object and is reported again.
        if (m_delegate)
            if (auto slot = getSlot(id))
                m_delegate->insertSlot(slot);
    } else if (message.messageType == &m_isDel || message.messageType == &m_certCreat) {
        // A certificate change takes the token's rows away as a removal
        // does, but the slot stays registered.
        if (m_delegate) {
            auto slot = getSlot(id);
            if (!slot) {
                // An unknown slot is replaced by one without a function list, so the delegate gets
                // the id and no module call is made.
                slot = std::make_shared<QXSlot>(nullptr);
                slot->setSlotId(id);
            }
            if (message.messageType == &m_isDel)
                m_delegate->removeSlot(slot);
            else
                m_delegate->certificatesChanged(slot);
        }
        // Erased last, so that the delegate received the registered object with its stored token
        // data.
        if (message.messageType == &m_isDel)
            _tokenRemoved(id);
    }
}

std::shared_ptr<QXSlot> QXSlotMgr::getSlot(CK_SLOT_ID slotId)
{
    std::lock_guard lock(m_slotsMutex);
    auto it = m_slotsDict.find(Key(slotId));
    return it == m_slotsDict.end() ? nullptr : it->second;
}

void QXSlotMgr::insertSlot(std::shared_ptr<QXSlot> slot, CK_SLOT_ID slotId)
{
    std::lock_guard lock(m_slotsMutex);
    m_slotsDict[Key(slotId)] = std::move(slot);
}

void QXSlotMgr::deleteSlot(CK_SLOT_ID slotId)
{
    std::lock_guard lock(m_slotsMutex);
    m_slotsDict.erase(Key(slotId));
}

// Holds no lock itself: getSlot and insertSlot each take the mutex, which is not recursive.
bool QXSlotMgr::_addSlot(CK_SLOT_ID slotId)
{
    if (getSlot(slotId))
        return false;
    QXMgrCPKCS11 *binding = QXMgrCPKCS11::Current();
    CK_FUNCTION_LIST *f = binding ? binding->GetP11Func() : nullptr;
    CK_SLOT_INFO info{};
    if (!f || f->C_GetSlotInfo(slotId, &info) != CKR_OK)
        return false;
    auto slot = std::make_shared<QXSlot>(f);
    slot->setSlotId(slotId);
    insertSlot(std::move(slot), slotId);
    return true;
}

bool QXSlotMgr::_tokenInserted(CK_SLOT_ID slotId)
{
    const bool known = getSlot(slotId) != nullptr;
    _addSlot(slotId);
    // True means the slot was not registered before the call, even if _addSlot then failed.
    return !known;
}

bool QXSlotMgr::_tokenRemoved(CK_SLOT_ID slotId)
{
    std::lock_guard lock(m_slotsMutex);
    return m_slotsDict.erase(Key(slotId)) > 0;
}
