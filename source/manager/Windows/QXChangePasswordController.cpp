/*
 * Runs a PIN change from sheet to result: the constructor builds one of two layouts, setToken()
 * and changePassword() arm it, and the formatters' notices switch the OK button. OK leads through
 * ok(), okThread() and readlyChangePassword(), where the entries are checked before the token is
 * asked, and showAlert() shows the outcome. Messages open without blocking, so the rest happens in
 * their finished handlers. m_alert and m_stopFlag tell those handlers and stop() which of them is
 * ending the other. stop() wipes the entries, drops the token and calls back.
 */
#include "QXChangePasswordController.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "QXSecureTextField.h"
#include "QXToken.h"
#include "ResultCodes.h"
#include "Resources/Localization.h"
#include "Utilities/IntensityCheck.h"
#include "multilang/WindowTextFormat.h"
#include "ui_changePassword.h"
#include "ui_forceChangePassword.h"

using keystead::Tr;

namespace {

// The alert's first button; any other end is code 0.
constexpr int kFirstButton = 1000;
// A marker passed from readlyChangePassword() to okThread() in place of a message; it is compared,
// not shown.
const char kDeviceRemoved[] = "device is rm";

// The UTF-8 copy is overwritten before its memory is freed. The QString passed in is left as it
// was, so the entries need their own wipe in resetEntries().
SecureBuffer Secret(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    SecureBuffer out(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size()));
    SecureWipe(bytes.data(), static_cast<size_t>(bytes.size()));
    return out;
}

} // namespace

// The chosen layout's widgets get pointers and the others stay null; later code tests
// m_oldPassword or its formatter for that. setupUi() makes the widgets children of this window, so
// they outlive the local ui object.
QXChangePasswordController::QXChangePasswordController(QWidget *mainWindow, bool forced, QByteArray defaultUserPin)
    : QXWindowController(mainWindow), m_forced(forced), m_defaultUserPin(std::move(defaultUserPin))
{
    QLabel *info = nullptr, *oldLabel = nullptr, *newLabel = nullptr, *repeatLabel = nullptr;
    if (forced) {
        Ui::forceChangePassword ui;
        ui.setupUi(this);
        m_newPassword = ui.m_newPassword;
        m_reNewPassword = ui.m_reNewPassword;
        m_okBtn = ui.m_okBtn;
        m_cancelIint = ui.m_cancelIint;
        info = ui.m_infoTextFieldCell;
        newLabel = ui.m_newInfoTextFieldCell;
        repeatLabel = ui.m_reNewInfoTextFieldCell;
    } else {
        Ui::changePassword ui;
        ui.setupUi(this);
        m_oldPassword = ui.m_oldPassword;
        m_newPassword = ui.m_newPassword;
        m_reNewPassword = ui.m_reNewPassword;
        m_okBtn = ui.m_okBtn;
        m_cancel = ui.m_cancel;
        info = ui.m_infoTextFieldCell;
        oldLabel = ui.m_oldInfoTextFieldCell;
        newLabel = ui.m_newInfoTextFieldCell;
        repeatLabel = ui.m_reNewInfoTextFieldCell;
        m_oldPasswordFormatter = new QXPasswordFormatter(this);
        m_oldPassword->setValidator(m_oldPasswordFormatter);
        oldLabel->setText(Tr("Enter Old Password"));
    }
    m_newPasswordFormatter = new QXPasswordFormatter(this);
    m_reNewPasswordFormatter = new QXPasswordFormatter(this);
    m_newPassword->setValidator(m_newPasswordFormatter);
    m_reNewPassword->setValidator(m_reNewPasswordFormatter);
    for (QXPasswordFormatter *f : {m_oldPasswordFormatter, m_newPasswordFormatter, m_reNewPasswordFormatter})
        if (f)
            f->setDelegate(this);
    info->setText(Tr("ChangePassword Description"));
    newLabel->setText(Tr("Enter New Password"));
    repeatLabel->setText(Tr("Re-Enter New Password"));
    m_okBtn->setText(Tr("OK"));
    cancelButton()->setText(Tr("Cancel"));
    // Without this, a focused Cancel would become the default button and take the Enter key from
    // OK.
    m_okBtn->setAutoDefault(false);
    cancelButton()->setAutoDefault(false);
    m_okBtn->setDefault(true);
    connect(m_okBtn, &QPushButton::clicked, this, [this] { ok(); });
    connect(cancelButton(), &QPushButton::clicked, this, [this] { cancel(); });
    initNormalInfo();
}

QXChangePasswordController::~QXChangePasswordController() = default;

QPushButton *QXChangePasswordController::cancelButton() const
{
    return m_forced ? m_cancelIint : m_cancel;
}

void QXChangePasswordController::initNormalInfo()
{
    setWindowTitle(Tr("App Title"));
    m_dictUnderFormatter.clear();
    setOkBtnEnable();
}

bool QXChangePasswordController::setToken(std::shared_ptr<QXToken> token)
{
    m_token = std::move(token);
    return true;
}

// Needs setToken() first. On false nothing was started and the callback will not run; that is the
// case with no token, an operation still pending, or a null delegate or callback.
bool QXChangePasswordController::changePassword(QObject *delegate, Callback callback, const QString &context)
{
    if (!m_token || !begin(delegate, std::move(callback), context))
        return false;
    initNormalInfo();
    setMainTitle("App Title");
    showSheet();
    (m_oldPassword ? m_oldPassword : m_newPassword)->setFocus();
    return true;
}

void QXChangePasswordController::passwordLengthMeet(const QXPasswordFormatter *formatter)
{
    m_dictUnderFormatter.insert(formatter);
    setOkBtnEnable();
}

void QXChangePasswordController::passwordLengthNotMeet(const QXPasswordFormatter *formatter)
{
    m_dictUnderFormatter.remove(formatter);
    setOkBtnEnable();
}

// A formatter the window lacks (the forced window's old PIN) counts as met.
void QXChangePasswordController::setOkBtnEnable()
{
    // Example for the ordinary window: with 6 characters in old, 8 in new and 5 in repeat, the set
    // holds two formatters, repeat's is missing and OK stays off. One more character in repeat
    // adds it and turns OK on.
    const auto met = [this](const QXPasswordFormatter *f) { return !f || m_dictUnderFormatter.contains(f); };
    m_okBtn->setEnabled(!m_dictUnderFormatter.isEmpty() && met(m_newPasswordFormatter) &&
                        met(m_reNewPasswordFormatter) && met(m_oldPasswordFormatter));
}

void QXChangePasswordController::ok()
{
    // Off before the work starts: the event loop can run during the change, and a second click
    // would begin another one inside the first.
    m_okBtn->setEnabled(false);
    okThread();
}

void QXChangePasswordController::okThread()
{
    m_stopFlag = 1;
    QString message;
    const QString newPin = m_newPassword->text();
    // Each check runs only if the one before it passed, and the token comes last, so an entry
    // refused here does not reach it.
    if (newPin != m_reNewPassword->text()) {
        message = Tr("Please ensure the new USB Key password is consistent!");
    } else if (m_oldPassword && newPin == m_oldPassword->text()) {
        message = Tr("Please ensure the new USB Key password no equal Old USB Key password!");
    } else {
        SecureBuffer pin = Secret(newPin);
        if (keystead::IntensityCheck(reinterpret_cast<const char *>(pin.data()), pin.size()) != 0)
            message = Tr("USB Key password is easy");
        else
            message = readlyChangePassword();
    }
    // The module's own window runs the event loop during the change: the
    // token's removal may have ended this window meanwhile.
    if (message.isEmpty() || message == QLatin1String(kDeviceRemoved) || !isPending()) {
        // The token is gone: the main window's removal closes this window.
        m_stopFlag = 0;
        return;
    }
    // Success is recognised by comparing translated texts, so this key must stay the same as the
    // one in getChangeErr().
    showAlert(message, message == Tr("Change USB Key password successfully!"));
}

QString QXChangePasswordController::readlyChangePassword()
{
    const SecureBuffer newPin = Secret(m_newPassword->text());
    // The forced window has no old entry, so the buffer starts empty and the default user PIN
    // takes its place.
    SecureBuffer oldPin = m_oldPassword ? Secret(m_oldPassword->text()) : SecureBuffer();
    if (oldPin.empty())
        oldPin.Assign(reinterpret_cast<const uint8_t *>(m_defaultUserPin.constData()),
                      static_cast<size_t>(m_defaultUserPin.size()));
    // Held here: a removal while the module's window is up drops the
    // window's own reference.
    const std::shared_ptr<QXToken> token = m_token;
    if (!token)
        return QString();
    if (token->getRetryTimes() < 1)
        return Tr("ROde Locked.");
    const long result = token->changePassword(&oldPin, &newPin);
    if (result == keystead::kResultDeviceRemoved)
        return QLatin1String(kDeviceRemoved);
    return getChangeErr(*token, result);
}

// Reads the try count afresh after a wrong PIN: 3 gives the text with the number, 1 the
// last-chance warning, 0 or less the locked text.
QString QXChangePasswordController::getChangeErr(QXToken &token, long result)
{
    switch (result) {
    case keystead::kResultSuccess: return Tr("Change USB Key password successfully!");
    case keystead::kResultWrongPin: {
        const long tries = token.getRetryTimes();
        if (tries <= 0)
            return Tr("USB Key password locked.");
        if (tries == 1)
            return Tr("Incorrect password. \r\nNow is't the last chance to try.\r\nIf the password is still incorrect, "
                      "the token will be blocked.");
        return QString::fromStdString(kelvo::FormatWindowText(
            Tr("USB Key password is wrong, you can try %ld times.").toStdString(), {tries}));
    }
    case keystead::kResultOtherFailure: return Tr("Password is too weak! Click \"OK\" to  re-enter new password.");
    case keystead::kResultNoSession:
    case keystead::kResultCancelledOrNotWritten: return Tr("Input password has something error!");
    case keystead::kResultPinLocked: return Tr("USB Key password locked.");
    case keystead::kResultTimedOut: return Tr("change password time out, please re-enter your password");
    case keystead::kResultPinInvalid: return Tr("USB Key password is easy");
    // An unlisted code gives no text, and okThread() then opens no message.
    default: return QString();
    }
}

// open() returns at once, so the outcome is handled in the finished handler. The message deletes
// itself on closing, and m_alert, a QPointer, then turns null.
void QXChangePasswordController::showAlert(const QString &text, bool success)
{
    auto *alert = new QMessageBox(QMessageBox::NoIcon, Tr("App Title"), text, QMessageBox::NoButton, this);
    alert->addButton(Tr("OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    m_alert = alert;
    // Its one button, Escape and the window manager's close all end it.
    connect(alert, &QMessageBox::finished, this, [this, alert, success] {
        if (m_alert != alert)
            return;  // ended by stop()
        // m_alert is still set here, so stop() passes through methodDidEnd(0), which clears it
        // before closing the message again; a second pass of this handler would return early.
        if (success)
            stop();
        else
            methodDidEnd(kFirstButton);
    });
    alert->open();
}

void QXChangePasswordController::methodDidEnd(int returnCode)
{
    // Both members are cleared before stop() or close() can run: stop() then finds no message to
    // end, and the message's finished handler sees a different m_alert and returns.
    QMessageBox *alert = m_alert;
    m_alert = nullptr;
    m_stopFlag = 0;
    if (returnCode == kFirstButton) {
        stop();
    } else {
        resetEntries();
    }
    if (alert)
        alert->close();
}

void QXChangePasswordController::cancel()
{
    // A message or the prompt is up: it answers first.
    if (m_alert) {
        m_alert->raise();
        m_alert->activateWindow();
        return;
    }
    if (!m_forced) {
        stop();
        return;
    }
    cancelCallBack();
}

// The forced window asks before it lets the user go without a PIN.
void QXChangePasswordController::cancelCallBack()
{
    setWindowTitle(Tr("Warm prompt"));
    setMainTitle("Warm prompt");
    auto *prompt = new QMessageBox(
        QMessageBox::NoIcon, Tr("Warm prompt"),
        Tr("You have not yet set net silver password, dar iruduv erider can't normal use.If you click on the "
           "\"confirm\" button after insert in the next dar iruduv erider net silver password, click \"cancel\" "
           "will continue to set up."),
        QMessageBox::NoButton, this);
    QPushButton *stay = prompt->addButton(Tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *leave = prompt->addButton(Tr("OK"), QMessageBox::AcceptRole);
    // Enter means stay unless the user moves to the other button.
    prompt->setDefaultButton(stay);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(Qt::WindowModal);
    m_alert = prompt;
    // Escape and the window manager's close are the prompt's Cancel: stay.
    connect(prompt, &QMessageBox::finished, this, [this, prompt, leave] {
        if (m_alert != prompt)
            return;  // ended by stop()
        // Cleared before stop(), which would otherwise try to close the prompt that is just
        // ending.
        m_alert = nullptr;
        setWindowTitle(Tr("App Title"));
        setMainTitle("App Title");
        if (prompt->clickedButton() == leave)
            stop();
    });
    prompt->open();
}

void QXChangePasswordController::resetEntries()
{
    for (QXSecureTextField *entry : {m_oldPassword, m_newPassword, m_reNewPassword})
        if (entry)
            entry->wipe();
    for (QXPasswordFormatter *f : {m_oldPasswordFormatter, m_newPasswordFormatter, m_reNewPasswordFormatter})
        if (f)
            f->reset();
    // The formatters send no notice for an empty entry, so emptying the fields does not take them
    // out of the set; it is cleared by hand to turn OK off.
    m_dictUnderFormatter.clear();
    setOkBtnEnable();
    (m_oldPassword ? m_oldPassword : m_newPassword)->setFocus();
}

// Does nothing unless an operation is pending, so a second call cannot call back twice.
void QXChangePasswordController::stop()
{
    if (!isPending())
        return;
    setMainTitle("App Title");
    hide();
    // A result message goes through methodDidEnd(0); the prompt, opened without setting the flag,
    // is closed directly below.
    if (m_stopFlag && m_alert)
        methodDidEnd(0);
    else if (m_alert) {
        m_alert->close();
        m_alert = nullptr;
    }
    m_stopFlag = 0;
    resetEntries();
    // Dropped before the callback, so the next change needs setToken() again.
    m_token.reset();
    finish(m_changeRet);
}
