/*
 * Runs the main window: it turns slot insertions and removals into token entries, rows and views,
 * and opens the sheets behind the buttons. The monitor's calls only queue a message and emit a
 * signal; takeSlotMessages drains the queue on the GUI thread into _insertSlot or removeSlotNow.
 * m_sigSem admits one PIN, label or own certificate sheet at a time, and m_sigSemRefresh brackets
 * insertion, removal and refresh. Open windows are registered under a slot key, and funEnd
 * unregisters them, frees m_sigSem where it was taken and lets a waiting forced change open.
 */
#include "QXAppDelegate.h"

#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTreeView>

#include "Certificates/CertificatePanel.h"
#include "Certificates/QXCertInfo.h"
#include "Certificates/QXCertInfoController.h"
#include "QXAboutWindowController.h"
#include "QXChangePasswordController.h"
#include "QXChangeTokenNameController.h"
#include "QXMgrCPKCS11.h"
#include "QXNodeData.h"
#include "QXToken.h"
#include "ResultCodes.h"
#include "Resources/Localization.h"
#include "ui_MainMenu.h"

using keystead::Tr;

namespace {

// Slot keys are decimal forms of an unsigned id, so this negative key cannot collide with one.
const QString kAboutKey = QStringLiteral("-2");
constexpr int kSlotRole = Qt::UserRole + 1;
constexpr int kCertIndexRole = Qt::UserRole + 2;

// The token map, the rows and the open windows share this decimal form; refresh turns it back into
// an id with toULong, so both must change together.
QString SlotKey(CK_SLOT_ID id)
{
    return QString::number(id);
}

} // namespace

QXAppDelegate::QXAppDelegate(ManagerSettings settings) : m_settings(std::move(settings))
{
    connect(this, &QXAppDelegate::slotMessagesQueued, this, &QXAppDelegate::takeSlotMessages, Qt::QueuedConnection);
}

QXAppDelegate::~QXAppDelegate()
{
    CloseWindows();
    delete m_window;
}

void QXAppDelegate::applicationDidFinishLaunching()
{
    qApp->installEventFilter(&m_rightClicks);
    m_window = new QMainWindow;
    Ui::MainMenu ui;
    ui.setupUi(m_window);
    m_outlineView = ui.m_outlineView;
    m_tokenView = ui.m_tokenView;
    m_certBox = ui.m_certBox;
    m_refreshButton = ui.m_refreshButton;
    m_showCertButton = ui.m_showCertButton;
    m_changePasswordButton = ui.m_changePasswordButton;
    m_changeTokenNameButton = ui.m_changeTokenNameButton;
    m_showAboutWin = ui.m_showAboutWin;
    m_window->setWindowTitle(Tr("App Title"));
    m_refreshButton->setText(Tr("Refresh"));
    m_showCertButton->setText(Tr("ShowCert"));
    m_showAboutWin->setText(Tr("About"));
    m_changePasswordButton->setText(Tr("ChangePassword"));
    m_changeTokenNameButton->setText(Tr("ChangeName"));
    m_certBox->setTitle(Tr("Cert"));
    m_outlineView->setModel(&m_outlineModel);
    m_outlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableModel.setHorizontalHeaderLabels({QStringLiteral("RODE"), QStringLiteral("CERTIFICATE")});
    m_tokenView->setModel(&m_tableModel);
    m_tokenView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tokenView->setVisible(false);
    connect(m_refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
    connect(m_showCertButton, &QPushButton::clicked, this, [this] { showCert(); });
    connect(m_changePasswordButton, &QPushButton::clicked, this, [this] { changePassword(); });
    connect(m_changeTokenNameButton, &QPushButton::clicked, this, [this] { changeTokenName(); });
    connect(m_showAboutWin, &QPushButton::clicked, this, [this] { showAboutWindow(); });
    setButtonEnable(false);
    // Both start at 1, for one holder at a time. They must be set up before the monitor starts:
    // until then sem_trywait fails and sem_wait returns at once without guarding anything.
    keystead::sem_init(&m_sigSem, 0, 1);
    keystead::sem_init(&m_sigSemRefresh, 0, 1);
    m_window->show();

    QXSlotMgr *manager = QXSlotMgr::getQXSlotMgr();
    manager->setModulePath(m_settings.modulePath);
    manager->setDelegate(this);
    m_monitorStarted = manager->startMonitor();
}

void QXAppDelegate::CloseWindows()
{
    if (!m_window)
        return;
    QStringList keys;
    {
        // Only the keys are copied under the lock, since funEnd takes the same non-recursive mutex
        // and removes entries as it goes.
        QMutexLocker lock(&m_currentClassMutex);
        keys = m_dictCurrentClass.keys();
    }
    for (const QString &key : keys)
        funEnd(0, key);
    m_pendingForced.clear();
    // Tokens close their sessions while the module is still loaded.
    m_certArray.clear();
    m_dictToken.clear();
    m_hiddenUntilRefresh.clear();
    // The change windows are kept for reuse and were handed a token, so they are told to drop it
    // here too.
    if (m_changeWithPassword)
        m_changeWithPassword->setToken(nullptr);
    if (m_changeWithOutPassword)
        m_changeWithOutPassword->setToken(nullptr);
    if (QXSlotMgr *manager = QXSlotMgr::getQXSlotMgr()) {
        // The monitor stops before the queue is emptied below, as a message queued later would
        // keep its slot past the manager's removal.
        manager->stopMonitor();
        manager->setDelegate(nullptr);
    }
    {
        // Their slots close their sessions while the module is loaded.
        std::lock_guard lock(m_slotMessagesMutex);
        m_slotMessages.clear();
    }
    QXSlotMgr::removeQXSlotMgr();
    reloadViews();
}

QList<QPushButton *> QXAppDelegate::buttons() const
{
    return {m_refreshButton, m_showCertButton, m_changePasswordButton, m_changeTokenNameButton, m_showAboutWin};
}

void QXAppDelegate::insertSlot(std::shared_ptr<QXSlot> slot)
{
    queueSlotMessage({true, std::move(slot)});
}

void QXAppDelegate::removeSlot(std::shared_ptr<QXSlot> slot)
{
    queueSlotMessage({false, std::move(slot)});
}

void QXAppDelegate::certificatesChanged(std::shared_ptr<QXSlot> slot)
{
    queueSlotMessage({false, std::move(slot), true});
}

void QXAppDelegate::queueSlotMessage(SlotMessage message)
{
    {
        std::lock_guard lock(m_slotMessagesMutex);
        m_slotMessages.push_back(std::move(message));
    }
    emit slotMessagesQueued();
}

// Drains the whole queue in one call: if three messages arrive before the GUI thread runs, the
// first call handles all three and the other two signals find nothing. The lock covers only taking
// a message out, so the monitor can queue more meanwhile.
void QXAppDelegate::takeSlotMessages()
{
    for (;;) {
        SlotMessage message{};
        {
            std::lock_guard lock(m_slotMessagesMutex);
            if (m_slotMessages.empty())
                return;
            message = std::move(m_slotMessages.front());
            m_slotMessages.pop_front();
        }
        if (message.inserted) {
            // A real insertion may open the forced PIN change; those queued by refresh carry true
            // and may not.
            message.slot->setIsRefresh(false);
            _insertSlot(message.slot);
        } else {
            removeSlotNow(message.slot, message.certificatesChanged);
        }
    }
}

// Builds a new QXToken from the slot's id. Without a module binding, or when the token is not
// recognized, nothing is added. A key already in the map keeps its old token and rows, so a
// repeated insertion does not double them.
void QXAppDelegate::_insertSlot(std::shared_ptr<QXSlot> slot)
{
    keystead::sem_wait(&m_sigSemRefresh);
    QXMgrCPKCS11 *binding = QXMgrCPKCS11::Current();
    if (binding) {
        auto token = std::make_shared<QXToken>(binding->GetP11Func(), binding->GetP11AuxFunc());
        token->setSlotId(slot->getSlotId());
        if (token->getSlot().isTokenRecognized()) {
            const QString key = SlotKey(slot->getSlotId());
            m_hiddenUntilRefresh.erase(key);
            if (!m_dictToken.count(key)) {
                // Stored before insertToken, which checks the map and whose forced change takes
                // its token from there.
                m_dictToken[key] = token;
                insertToken(token, slot->isRefresh());
            }
            setButtonEnable(true);
            reloadViews();
            selectRow(0);
        }
    }
    keystead::sem_post(&m_sigSemRefresh);
}

// Adds one row per certificate, or a single row without one when a named token has none; with
// neither name nor certificate there is no row.
void QXAppDelegate::insertToken(const std::shared_ptr<QXToken> &token, bool isRefresh)
{
    const QString key = SlotKey(token->getSlot().getSlotId());
    const QString label = QString::fromStdString(token->getSlot().getTokenName()).trimmed();
    if (!isRefresh && token->getSlot().isNeedChangePassword() && m_dictToken.count(key)) {
        // A sheet is open while the semaphore is held: this one waits for it.
        if (keystead::sem_trywait(&m_sigSem) == 0)
            openForcedChange(key);
        else
            m_pendingForced.push_back(key);
    }
    if (token->getCertArray().empty()) {
        if (!QString::fromStdString(token->getSlot().getTokenName()).isEmpty())
            m_certArray.push_back({key, QString(), label, QString(), nullptr});
        return;
    }
    for (const auto &[certKey, cert] : token->getCertArray())
        m_certArray.push_back({key, QString::fromStdString(certKey), label,
                               QString::fromStdString(cert->getCertModule()), cert});
}

// Under the one-window semaphore, which the window's end releases.
void QXAppDelegate::openForcedChange(const QString &key)
{
    QXChangePasswordController *window = getChangeWithOutPassword();
    auto it = m_dictToken.find(key);
    window->setToken(it == m_dictToken.end() ? nullptr : it->second);
    addCurrentClass(window, key);
    // When the window refuses to start, its registration and the semaphore are given back here;
    // otherwise the count would stay 0 and block later sheets.
    if (!window->changePassword(this, callback(), key)) {
        getAndRemoveCurrentClassByKey(key);
        keystead::sem_post(&m_sigSem);
    }
}

// For a token already hidden, a further certificate change matches neither branch on
// m_hiddenUntilRefresh, so its key stays remembered.
void QXAppDelegate::removeSlotNow(const std::shared_ptr<QXSlot> &slot, bool certificatesChanged)
{
    keystead::sem_wait(&m_sigSemRefresh);
    const QString key = SlotKey(slot->getSlotId());
    // The result is 0 and not kRefreshRequest, because refresh waits on the semaphore held here
    // and would block the GUI thread for good.
    funEnd(0, key);
    std::erase_if(m_certArray, [&](const Row &row) { return row.slotId == key; });
    // A token shown until a certificate change is read again by the next
    // refresh; a token pulled out is not.
    if (certificatesChanged && m_dictToken.count(key))
        m_hiddenUntilRefresh.insert(key);
    else if (!certificatesChanged)
        m_hiddenUntilRefresh.erase(key);
    m_dictToken.erase(key);
    std::erase(m_pendingForced, key);
    reloadViews();
    m_window->setFocus();
    setButtonsForRows();
    keystead::sem_post(&m_sigSemRefresh);
}

// Forgets the tokens and reads them anew from their keys. With keys 1 and 2 shown and key 3
// hidden, three insertions are queued and the hidden set ends empty.
void QXAppDelegate::refresh()
{
    keystead::sem_wait(&m_sigSemRefresh);
    std::set<QString> keys;
    for (const auto &[key, token] : m_dictToken)
        keys.insert(key);
    keys.merge(m_hiddenUntilRefresh);
    // merge leaves behind the keys that both sets hold, so the set still has to be cleared.
    m_hiddenUntilRefresh.clear();
    // Emptied so that _insertSlot does not take the tokens for known ones and skip them.
    m_dictToken.clear();
    m_certArray.clear();
    reloadViews();
    QXMgrCPKCS11 *binding = QXMgrCPKCS11::Current();
    for (const QString &key : keys) {
        auto slot = std::make_shared<QXSlot>(binding ? binding->GetP11Func() : nullptr);
        slot->setSlotId(key.toULong());
        slot->setIsRefresh(true);
        // Queued because _insertSlot waits on the semaphore held here; a direct call would never
        // return. It runs from the event loop, after the post below.
        QMetaObject::invokeMethod(this, [this, slot] { _insertSlot(slot); }, Qt::QueuedConnection);
    }
    keystead::sem_post(&m_sigSemRefresh);
}

// Window callbacks, removals and CloseWindows all end a window through here. The entry leaves the
// map first, so a second call for the same key finds no window and does not release the semaphore
// twice.
void QXAppDelegate::funEnd(long result, const QString &slotIdKey)
{
    setButtonEnable(true);
    QWidget *window = getAndRemoveCurrentClassByKey(slotIdKey);
    if (auto *panel = qobject_cast<CertificatePanel *>(window)) {
        panel->hide();
        panel->deleteLater();
        m_window->activateWindow();
    } else if (auto *controller = qobject_cast<QXWindowController *>(window)) {
        controller->stop();
        // The About sheet does not take the semaphore, and neither does the certificate panel
        // above; posting for them could raise the count to 2 and let two sheets open together.
        if (controller != m_showAbout)
            keystead::sem_post(&m_sigSem);
        if (result == keystead::kRefreshRequest)
            refresh();
    } else if (!window) {
        // A key without a window of its own ends an open About sheet instead, so pulling out such
        // a token closes About.
        QWidget *about = nullptr;
        {
            QMutexLocker lock(&m_currentClassMutex);
            about = m_dictCurrentClass.value(kAboutKey);
        }
        if (about && slotIdKey != kAboutKey)
            funEnd(0, kAboutKey);
    }
    setButtonsForRows();
    // A forced change that waited opens once the semaphore is free, if its
    // token is still shown.
    while (!m_pendingForced.empty()) {
        const QString key = m_pendingForced.front();
        if (!m_dictToken.count(key)) {
            m_pendingForced.pop_front();
            continue;
        }
        // When the semaphore is taken, the key stays at the front and the next funEnd tries again.
        if (keystead::sem_trywait(&m_sigSem) != 0)
            break;
        m_pendingForced.pop_front();
        openForcedChange(key);
        break;
    }
}

QXWindowController::Callback QXAppDelegate::callback()
{
    // A window may report after this object is gone; the guarded pointer is then null and the call
    // does nothing.
    QPointer<QXAppDelegate> self(this);
    return [self](long result, const QString &key) {
        if (self)
            self->funEnd(result, key);
    };
}

// Empty when nothing is selected. For a token row certIndex comes back empty, as reloadViews sets
// that role on certificate items only.
QString QXAppDelegate::selectedSlotKey(QString *certIndex) const
{
    const QModelIndex index = m_outlineView->currentIndex();
    if (!index.isValid())
        return QString();
    if (certIndex)
        *certIndex = index.data(kCertIndexRole).toString();
    return index.data(kSlotRole).toString();
}

void QXAppDelegate::changePassword()
{
    const QString key = selectedSlotKey();
    if (key.isEmpty() || key.toLong() < 0)
        return;
    auto it = m_dictToken.find(key);
    std::shared_ptr<QXToken> token = it == m_dictToken.end() ? nullptr : it->second;
    // Tries that the module cannot tell also read as 0 and end here. Nothing has to be released,
    // as the semaphore is taken only afterwards.
    if (!token || token->getRetryTimes() == 0) {
        showKeyLocked();
        return;
    }
    // Tried, not waited for: the open sheet ends on this same thread, so waiting here would keep
    // it from ever doing so.
    if (keystead::sem_trywait(&m_sigSem) != 0)
        return;
    QXChangePasswordController *window = getChangeWithPassword();
    window->setToken(token);
    addCurrentClass(window, key);
    if (!window->changePassword(this, callback(), key)) {
        getAndRemoveCurrentClassByKey(key);
        keystead::sem_post(&m_sigSem);
    }
}

void QXAppDelegate::changeTokenName()
{
    const QString key = selectedSlotKey();
    if (key.isEmpty() || key.toLong() < 0)
        return;
    auto it = m_dictToken.find(key);
    // The token test stands first, so the semaphore is not taken when there is no token to rename.
    if (it == m_dictToken.end() || keystead::sem_trywait(&m_sigSem) != 0)
        return;
    // A new window for every use; the previous one goes.
    if (m_nameController)
        m_nameController->deleteLater();
    m_nameController = new QXChangeTokenNameController(m_window);
    m_nameController->setToken(it->second);
    addCurrentClass(m_nameController, key);
    if (!m_nameController->changeTokenName(this, callback(), key)) {
        getAndRemoveCurrentClassByKey(key);
        keystead::sem_post(&m_sigSem);
    }
}

void QXAppDelegate::showAboutWindow()
{
    if (!m_showAbout)
        m_showAbout = new QXAboutWindowController(m_window);
    // Pressing the button again registers the same window under the same key, which still leaves
    // one entry.
    addCurrentClass(m_showAbout, kAboutKey);
    m_showAbout->showAboutWindow(this, callback(), kAboutKey);
}

void QXAppDelegate::showCert()
{
    QString certIndex;
    selectedSlotKey(&certIndex);
    if (certIndex.isEmpty())
        return;
    auto row = std::find_if(m_certArray.begin(), m_certArray.end(),
                            [&](const Row &r) { return r.certIndex == certIndex; });
    if (row == m_certArray.end())
        return;
    // SM2 keys, and certificates that do not decode, go to the own sheet.
    if (row->module == QLatin1String("65") || !row->cert || !row->cert->isDecoded()) {
        if (keystead::sem_trywait(&m_sigSem) != 0)
            return;
        QXCertInfoController *sheet = getCertInfoController();
        addCurrentClass(sheet, row->slotId);
        if (!sheet->showCertificate(row->cert, this, callback(), row->slotId)) {
            getAndRemoveCurrentClassByKey(row->slotId);
            keystead::sem_post(&m_sigSem);
        }
        return;
    }
    auto *panel = new CertificatePanel(m_window, row->cert->getCertData());
    const QString key = row->slotId;
    connect(panel, &QDialog::rejected, this, [this, key, panel] {
        QWidget *registered = nullptr;
        {
            QMutexLocker lock(&m_currentClassMutex);
            registered = m_dictCurrentClass.value(key);
        }
        // Another window may have taken over the key since, and it must not be ended for this
        // panel. The lock is already released, because funEnd takes it again.
        if (registered == panel)
            funEnd(0, key);
    });
    m_certPanel = panel;
    addCurrentClass(panel, key);
    panel->show();
}

void QXAppDelegate::showKeyLocked()
{
    auto *alert = new QMessageBox(QMessageBox::NoIcon, Tr("App Title"), Tr("ROde Locked."), QMessageBox::Ok, m_window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    m_alert = alert;
    alert->open();
}

// Replaces an entry already under the key. The map does not own the windows; one deleted meanwhile
// reads as null.
void QXAppDelegate::addCurrentClass(QWidget *controller, const QString &key)
{
    QMutexLocker lock(&m_currentClassMutex);
    m_dictCurrentClass.insert(key, controller);
}

QWidget *QXAppDelegate::getAndRemoveCurrentClassByKey(const QString &key)
{
    QMutexLocker lock(&m_currentClassMutex);
    return m_dictCurrentClass.take(key);
}

QWidget *QXAppDelegate::openWindow(const QString &key)
{
    QMutexLocker lock(&m_currentClassMutex);
    return m_dictCurrentClass.value(key);
}

int QXAppDelegate::oneWindowCount()
{
    return keystead::sem_getvalue(&m_sigSem, nullptr);
}

void QXAppDelegate::setButtonEnable(bool enable)
{
    for (QPushButton *button : buttons())
        if (button)
            button->setEnabled(enable);
}

void QXAppDelegate::setButtonsForRows()
{
    setButtonEnable(!m_certArray.empty());
    // Otherwise the button that brings the hidden token back would itself be off.
    if (m_certArray.empty() && !m_hiddenUntilRefresh.empty() && m_refreshButton)
        m_refreshButton->setEnabled(true);
}

QXChangePasswordController *QXAppDelegate::getChangeWithPassword()
{
    // Made on first use and kept; the two change windows differ in the flag, which is true for the
    // forced change.
    if (!m_changeWithPassword)
        m_changeWithPassword = new QXChangePasswordController(m_window, false, m_settings.defaultUserPin);
    return m_changeWithPassword;
}

QXChangePasswordController *QXAppDelegate::getChangeWithOutPassword()
{
    if (!m_changeWithOutPassword)
        m_changeWithOutPassword = new QXChangePasswordController(m_window, true, m_settings.defaultUserPin);
    return m_changeWithOutPassword;
}

QXCertInfoController *QXAppDelegate::getCertInfoController()
{
    if (!m_certController)
        m_certController = new QXCertInfoController(m_window);
    return m_certController;
}

// The outline (tokens with their certificates) and the flat table, built
// anew from the rows and the token map.
void QXAppDelegate::reloadViews()
{
    // Clearing also drops the selection, which is why _insertSlot selects the first row again
    // after its reload.
    m_outlineModel.clear();
    QXNodeData builder(&m_dictToken);
    for (const auto &node : builder.rootNodes()) {
        auto *item = new QStandardItem(node->returnStr());
        item->setData(node->getSlotId(), kSlotRole);
        for (const auto &child : node->childrenNodes()) {
            auto *certItem = new QStandardItem(child->returnStr());
            certItem->setData(child->getSlotId(), kSlotRole);
            certItem->setData(child->getCertIndex(), kCertIndexRole);
            item->appendRow(certItem);
        }
        m_outlineModel.appendRow(item);
    }
    // Only the rows go: clear would also drop the column titles set at launch.
    m_tableModel.removeRows(0, m_tableModel.rowCount());
    // Subject name and serial number are joined, so X and 1A read X[1A]; a row without a
    // certificate gets the NULL text instead.
    for (const Row &row : m_certArray) {
        const QString cert = row.cert ? QString::fromStdString(row.cert->getSubjectName()) + "[" +
                                            QString::fromStdString(row.cert->getSerialNumber()) + "]"
                                      : QStringLiteral("<NULL>");
        m_tableModel.appendRow({new QStandardItem(row.rode), new QStandardItem(cert)});
    }
    if (m_outlineView)
        m_outlineView->expandAll();
}

// certRow counts the certificates under the token; left at -1, the token row itself is selected.
bool QXAppDelegate::selectRow(int tokenRow, int certRow)
{
    QModelIndex index = m_outlineModel.index(tokenRow, 0);
    if (certRow >= 0)
        index = m_outlineModel.index(certRow, 0, index);
    if (!index.isValid())
        return false;
    m_outlineView->setCurrentIndex(index);
    return true;
}
