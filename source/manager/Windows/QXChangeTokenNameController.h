/*
 * Declares the window for renaming a token: setToken(), then changeTokenName(), then the callback
 * from stop().
 */
#pragma once

#include <QMessageBox>
#include <QPointer>

#include <memory>

#include "QXNameFormatter.h"
#include "QXWindowController.h"

class QLineEdit;

class QPushButton;
class QXToken;

// The label sheet; a new one for every use. Closing its result message ends
// it with the refresh request.
class QXChangeTokenNameController : public QXWindowController, public QXNameFormatterDelegate {
    Q_OBJECT
public:
    explicit QXChangeTokenNameController(QWidget *mainWindow);

    bool setToken(std::shared_ptr<QXToken> token);
    bool changeTokenName(QObject *delegate, Callback callback, const QString &context);
    void stop() override;

    void LengthMeet(const QXNameFormatter *formatter) override;
    void LengthNotMeet(const QXNameFormatter *formatter) override;

    QLineEdit *entry() const { return m_newTokenName; }
    QPushButton *okButton() const { return m_okBtn; }
    QPushButton *cancelButton() const { return m_cancelBtn; }
    QMessageBox *alert() const { return m_alert; }
    long stopFlag() const { return m_stopFlag; }

private:
    void controlTextDidChange();
    void okThread();
    void methodDidEnd();

    QLineEdit *m_newTokenName = nullptr;
    QPushButton *m_okBtn = nullptr, *m_cancelBtn = nullptr;
    QXNameFormatter *m_formatter = nullptr;
    // The formatter's last notice, kept so that a repeated one changes nothing.
    bool m_bUnderFormatter = false;
    std::shared_ptr<QXToken> m_token;
    // 0 at rest, 1 from the write until its message closes, 2 once stop() has taken over ending
    // that message.
    long m_stopFlag = 0;
    QPointer<QMessageBox> m_alert;
    // Passed to the callback: 0 after Cancel, the refresh request after the user has closed a
    // result message.
    long m_changeRet = 0;
};
