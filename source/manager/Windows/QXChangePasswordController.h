/*
 * Declares the window that collects a new PIN and hands it to a token. Callers use setToken(),
 * then changePassword(), and get their callback when stop() ends the operation; the rest is driven
 * by buttons, formatter notices and message handlers.
 */
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QSet>

#include <memory>

#include "QXPasswordFormatter.h"
#include "QXWindowController.h"


class QPushButton;
class QLabel;
class QXSecureTextField;
class QXToken;

// The PIN change sheet: the ordinary window (old, new, repeat) or the forced
// one (new, repeat), which changes the PIN from the default user PIN.
class QXChangePasswordController : public QXWindowController, public QXPasswordFormatterDelegate {
    Q_OBJECT
public:
    QXChangePasswordController(QWidget *mainWindow, bool forced, QByteArray defaultUserPin);
    ~QXChangePasswordController() override;

    bool isForced() const { return m_forced; }
    bool setToken(std::shared_ptr<QXToken> token);
    bool changePassword(QObject *delegate, Callback callback, const QString &context);
    void stop() override;

    void passwordLengthMeet(const QXPasswordFormatter *formatter) override;
    void passwordLengthNotMeet(const QXPasswordFormatter *formatter) override;

    // For the tests and screenshots.
    QXSecureTextField *oldEntry() const { return m_oldPassword; }
    QXSecureTextField *newEntry() const { return m_newPassword; }
    QXSecureTextField *repeatEntry() const { return m_reNewPassword; }
    QPushButton *okButton() const { return m_okBtn; }
    QPushButton *cancelButton() const;
    QMessageBox *alert() const { return m_alert; }

private:
    void initNormalInfo();
    void setOkBtnEnable();
    void ok();
    void cancel();
    void cancelWindow() override { cancel(); }
    void okThread();
    QString readlyChangePassword();
    QString getChangeErr(QXToken &token, long result);
    void showAlert(const QString &text, bool success);
    void cancelCallBack();
    void methodDidEnd(int returnCode);
    void resetEntries();

    bool m_forced;
    // Takes the place of the old PIN when none was entered.
    QByteArray m_defaultUserPin;
    QXSecureTextField *m_oldPassword = nullptr, *m_newPassword = nullptr, *m_reNewPassword = nullptr;
    // The old entry's formatter stays null in the forced window; those made are children of this
    // window, which deletes them.
    QXPasswordFormatter *m_oldPasswordFormatter = nullptr, *m_newPasswordFormatter = nullptr,
                        *m_reNewPasswordFormatter = nullptr;
    QPushButton *m_okBtn = nullptr, *m_cancel = nullptr, *m_cancelIint = nullptr;
    // The formatters whose entry last reported enough characters; setOkBtnEnable() reads it.
    QSet<const QXPasswordFormatter *> m_dictUnderFormatter;
    std::shared_ptr<QXToken> m_token;
    // 1 from the start of okThread() until the change or its message has ended, otherwise 0.
    long m_stopFlag = 0;
    // Either the result message or the forced window's prompt; null once that is deleted.
    QPointer<QMessageBox> m_alert;
    long m_changeRet = 0;
};
