/*
 * Collects an old PIN, a new PIN and its confirmation, and hands the first two to the caller.
 * callBack has to come before each run, since the pointers stay set afterwards and would otherwise
 * be those of the previous call. okBtn checks the cached PINs, fills the buffers and invokes the
 * callback. A result reported through alertMsg is queued as an alert, and alertDidEnd then clears
 * the fields and, for some flags, closes the window.
 */
#include "ChangeUserPinController.h"

#include <QCheckBox>
#include <QPushButton>

#include "CustomTextField.h"
#include "WindowRegistry.h"
#include "WindowResources.h"
#include "multilang/WindowTexts.h"
#include "ui_ChangeUserPinController.h"

using namespace kelvo;

namespace {
// Indexes for cache(), in the same order as the field list given to bindFields.
enum { kOld, kNew, kConfirm };
}

ChangeUserPinController &ChangeUserPinController::getChangeController()
{
    return WindowRegistry::instance<ChangeUserPinController>([] { return new ChangeUserPinController; });
}

ChangeUserPinController::ChangeUserPinController() : ui_(std::make_unique<Ui::ChangeUserPinController>())
{
    ui_->setupUi(this);
    bindBase(ui_->_middleBoxView, ui_->m_key);
    bindFields({ui_->m_oldPwd, ui_->m_newPwd, ui_->m_confirmPwd}, ui_->m_okBtn, ui_->m_cancelBtn);
    focusFirstField();
}

// Defined here because unique_ptr needs the complete Ui type to delete it, and the header only
// declares that type.
ChangeUserPinController::~ChangeUserPinController() = default;

void ChangeUserPinController::callBack(FrmChangeUPinCallBack callback, void *args, char *oldPin, char *newPin)
{
    m_changeUserPinCallBack = callback;
    m_pArgs = args;
    m_ucOldPin = oldPin;
    m_ucNewPin = newPin;
}

void ChangeUserPinController::setTexts()
{
    setWindowTitle(text(kTextChangeTitle));
    ui_->m_pwdTip->setText(formatted(kTextSetPinWelcome, {long{minLen}, long{maxLen}}));
    ui_->m_oldPwdLabel->setText(text(kTextOldPinLabel));
    ui_->m_newPwdLabel->setText(text(kTextNewPinLabel));
    ui_->m_confirmPwdLabel->setText(text(kTextConfirmLabel));
    ui_->m_softKeyLabel->setText(text(kTextSoftKeyboard));
    ui_->m_okBtn->setText(text(kTextOk));
    ui_->m_cancelBtn->setText(text(kTextCancel));
}


void ChangeUserPinController::okBtn()
{
    ui_->m_okBtn->setEnabled(false);
    m_lastErr = 0;
    const PinCache &oldPin = cache(kOld);
    const PinCache &newPin = cache(kNew);
    const PinCache &confirm = cache(kConfirm);
    const QPixmap logo = WindowResources::Image("DMBanklogo.ico");
    m_alertReturnStatus = -1;
    if (oldPin.size() > maxLen)
        return waitForAlertResponse(formatted(kTextPinLengthRange, {long{minLen}, long{maxLen}}), logo);
    if (oldPin == newPin)
        return waitForAlertResponse(text(kTextNewPinSameAsOld), logo);
    if (!acceptNewPin(newPin, confirm, logo))
        return;
    m_alertReturnStatus = 1;

    // Reached only after the checks pass, so a refused entry leaves the caller's buffers
    // untouched. They are filled before the callback, which receives the same pointers.
    if (m_ucOldPin)
        std::copy(oldPin.data(), oldPin.data() + oldPin.size(), m_ucOldPin);
    if (m_ucNewPin)
        std::copy(newPin.data(), newPin.data() + newPin.size(), m_ucNewPin);
    if (m_changeUserPinCallBack)
        m_changeUserPinCallBack(m_pArgs, m_ucOldPin, m_ucNewPin);
}

void ChangeUserPinController::cancelBtn(bool fromButton)
{
    // alertDidEnd passes false to keep the 0 that okBtn put in m_lastErr; a press of the button
    // turns the result into a cancel.
    if (fromButton)
        m_lastErr = FRM_RESULT_CANCEL;
    endRun();
}

void ChangeUserPinController::alertMsg(int flag, int retryTimes)
{
    m_flag = flag;
    if (flag == FRM_ALERT_PIN_LOCKED) {
        queueAlert(formatted(kTextChangePinFrozen, {6}), WindowResources::Image("locked.png"));
    } else if (flag == FRM_ALERT_WRONG_PIN) {
        queueAlert(formatted(kTextChangeWrongPin, {retryTimes}), WindowResources::Image("DMBanklogo.ico"));
        focusFirstField();
    } else {
        queueAlert(QString(), QPixmap());
    }
}

void ChangeUserPinController::alertDidEnd(bool withButton)
{
    if (withButton && (m_flag == 1 || m_flag == 3)) {
        // Reset first, so that the end of a later alert does not close the window again.
        m_flag = 0;
        cancelBtn(false); // closes with result 0
    }
    m_bIntensity = false;
    m_alertReturnStatus = 1;
    clearFields();
    focusFirstField();
}

