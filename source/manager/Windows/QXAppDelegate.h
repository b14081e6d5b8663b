#pragma once

#include <QHash>
#include <QMainWindow>
#include <QMutex>
#include <QMessageBox>
#include <QPointer>
#include <QStandardItemModel>
#include <QStringList>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "QXSlotMgr.h"
#include "Utilities/Semaphore.h"
#include "Windows/QXWindowController.h"
#include "Windows/RightClickFilter.h"

#include "Certificates/CertificatePanel.h"
class QPushButton;
class QTreeView;
class QTableView;
class QGroupBox;

class QXAboutWindowController;
class QXCertInfo;
class QXCertInfoController;
class QXChangePasswordController;
#include "Windows/QXChangeTokenNameController.h"
class QXToken;

// What the manager needs from its deployment.
struct ManagerSettings {
    std::string modulePath;
    QByteArray defaultUserPin;
};

// The token manager's main window and the receiver of the slot manager's
// messages. Every window and model change happens on the GUI thread; the
// monitor thread only queues its messages here and never waits.
class QXAppDelegate : public QObject, public QXSlotMgrDelegate {
    Q_OBJECT
public:
    explicit QXAppDelegate(ManagerSettings settings);
    ~QXAppDelegate() override;

    // Builds the window, swallows right-clicks application-wide and starts
    // the monitor.
    void applicationDidFinishLaunching();
    // Ends every window, drops the tokens and stops the monitor.
    void CloseWindows();

    // From the monitor thread.
    void insertSlot(std::shared_ptr<QXSlot> slot) override;
    void removeSlot(std::shared_ptr<QXSlot> slot) override;
    void certificatesChanged(std::shared_ptr<QXSlot> slot) override;

    // The buttons' actions.
    void refresh();
    void showCert();
    void changePassword();
    void changeTokenName();
    void showAboutWindow();

    void funEnd(long result, const QString &slotIdKey);

signals:
    // The monitor thread queued slot messages.
    void slotMessagesQueued();

public:

    // For the tests and screenshots.
    QMainWindow *window() const { return m_window; }
    QTreeView *outlineView() const { return m_outlineView; }
    QStandardItemModel *outlineModel() { return &m_outlineModel; }
    QStandardItemModel *tableModel() { return &m_tableModel; }
    QList<QPushButton *> buttons() const;
    QPushButton *refreshButton() const { return m_refreshButton; }
    QPushButton *showCertButton() const { return m_showCertButton; }
    QPushButton *changePasswordButton() const { return m_changePasswordButton; }
    QPushButton *changeTokenNameButton() const { return m_changeTokenNameButton; }
    QPushButton *aboutButton() const { return m_showAboutWin; }
    QXChangePasswordController *getChangeWithPassword();
    QXChangePasswordController *getChangeWithOutPassword();
    QXCertInfoController *getCertInfoController();
    QXChangeTokenNameController *currentNameController() const { return m_nameController; }
    QXAboutWindowController *aboutWindow() const { return m_showAbout; }
    CertificatePanel *certPanel() const { return m_certPanel; }
    QMessageBox *lockedAlert() const { return m_alert; }
    QWidget *openWindow(const QString &key);
    int oneWindowCount();
    bool selectRow(int tokenRow, int certRow = -1);

private:
    struct Row {
        QString slotId, certIndex, rode, module;
        std::shared_ptr<const QXCertInfo> cert;
    };

    struct SlotMessage {
        bool inserted;
        std::shared_ptr<QXSlot> slot;
        // A removal for a certificate change: the token comes back at the
        // next refresh.
        bool certificatesChanged = false;
    };

    void queueSlotMessage(SlotMessage message);
    void takeSlotMessages();
    void _insertSlot(std::shared_ptr<QXSlot> slot);
    void removeSlotNow(const std::shared_ptr<QXSlot> &slot, bool certificatesChanged);
    void insertToken(const std::shared_ptr<QXToken> &token, bool isRefresh);
    void openForcedChange(const QString &key);
    void addCurrentClass(QWidget *controller, const QString &key);
    QWidget *getAndRemoveCurrentClassByKey(const QString &key);
    void setButtonEnable(bool enable);
    // Off with the last row, but Refresh stays on while a token waits for it.
    void setButtonsForRows();
    void showKeyLocked();
    void reloadViews();
    QString selectedSlotKey(QString *certIndex = nullptr) const;
    QXWindowController::Callback callback();

    ManagerSettings m_settings;
    QMainWindow *m_window = nullptr;
    QTreeView *m_outlineView = nullptr;
    QTableView *m_tokenView = nullptr;
    QGroupBox *m_certBox = nullptr;
    QPushButton *m_refreshButton = nullptr, *m_showCertButton = nullptr, *m_changePasswordButton = nullptr,
                *m_changeTokenNameButton = nullptr, *m_showAboutWin = nullptr;
    QStandardItemModel m_outlineModel, m_tableModel;

    std::vector<Row> m_certArray;
    std::map<QString, std::shared_ptr<QXToken>> m_dictToken;
    // Slot keys of tokens hidden by a certificate change until the next refresh.
    std::set<QString> m_hiddenUntilRefresh;
    QMutex m_currentClassMutex;
    QHash<QString, QPointer<QWidget>> m_dictCurrentClass;
    keystead::sem_t m_sigSem;
    keystead::sem_t m_sigSemRefresh;
    // Forced changes that waited for the one-window semaphore.
    std::deque<QString> m_pendingForced;
    // The monitor thread's messages in event order; the signal only wakes
    // the GUI thread, so the messages cross threads under this mutex alone.
    std::mutex m_slotMessagesMutex;
    std::deque<SlotMessage> m_slotMessages;

    QXChangePasswordController *m_changeWithPassword = nullptr;
    QXChangePasswordController *m_changeWithOutPassword = nullptr;
    QXCertInfoController *m_certController = nullptr;
    QPointer<QXChangeTokenNameController> m_nameController;
    QXAboutWindowController *m_showAbout = nullptr;
    QPointer<CertificatePanel> m_certPanel;
    QPointer<QMessageBox> m_alert;
    bool m_monitorStarted = false;
    RightClickFilter m_rightClicks;
};
