/*
 * Collects a new PIN and its confirmation and hands the accepted PIN to the caller's buffer. The
 * base class feeds the two caches and calls okBtn, cancelBtn and alertDidEnd; okBtn either shows a
 * refusal and leaves the run open or copies the PIN and ends the run. The buffer has to be set
 * through newPin or callBack before OK is pressed.
 */
#include "SetPinController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>

#include "CustomTextField.h"
#include "WindowRegistry.h"
#include "WindowResources.h"
#include "multilang/WindowTexts.h"
#include "ui_SetPinController.h"

using namespace kelvo;

namespace {
// Indexes into the base's fields, matching the order in which the constructor passes them to
// bindFields.
enum { kNew, kConfirm };
}

SetPinController &SetPinController::getSetPinController()
{
    return WindowRegistry::instance<SetPinController>([] { return new SetPinController; });
}

SetPinController::SetPinController() : ui_(std::make_unique<Ui::SetPinController>())
{
    ui_->setupUi(this);
    bindBase(ui_->_middleBoxView, ui_->m_key);
    bindFields({ui_->m_newPwd, ui_->m_confirmPwd}, ui_->m_okBtn, ui_->m_cancelBtn);
    setTakesKeysWhileSwitchOff(true);
    focusFirstField();
}

SetPinController::~SetPinController() = default;

void SetPinController::newPin(char *buffer)
{
    // Only the pointer is kept. The buffer must stay valid until the run ends and have room for
    // maxLen characters, 12.
    m_ucNewPin = buffer;
}

void SetPinController::callBack(FrmChangeUPinCallBack callback, void *args, char *oldPin, char *newPin)
{
    m_changeUserPinCallBack = callback;
    m_pArgs = args;
    m_ucOldPin = oldPin;
    m_ucNewPin = newPin;
}

void SetPinController::setTexts()
{
    setWindowTitle(text(kTextChangeTitle));
    ui_->m_pwdTip->setText(formatted(kTextSetPinWelcome, {long{minLen}, long{maxLen}}));
    ui_->m_newPwdLabel->setText(text(kTextNewPinLabel));
    ui_->m_confirmPwdLabel->setText(text(kTextConfirmLabel));
    ui_->m_softKeyLabel->setText(text(kTextSoftKeyboard));
    ui_->m_okBtn->setText(text(kTextOk));
    ui_->m_cancelBtn->setText(text(kTextCancel));
}


void SetPinController::okBtn()
{
    ui_->m_okBtn->setEnabled(false);
    const PinCache &pin = cache(kNew);
    const PinCache &confirm = cache(kConfirm);
    const QPixmap logo = WindowResources::Image("DMBANKlogo");
    m_alertReturnStatus = -1;
    if (pin.size() > maxLen)
        return waitForAlertResponse(formatted(kTextPinLengthRange, {long{minLen}, long{maxLen}}), logo);
    if (!acceptNewPin(pin, confirm, logo))
        return;
    m_alertReturnStatus = 1;

    // Copies exactly the typed characters and adds no terminator. This must precede endRun, which
    // wipes the cache that pin refers to.
    if (m_ucNewPin)
        std::copy(pin.data(), pin.data() + pin.size(), m_ucNewPin);
    endRun();
}

void SetPinController::cancelBtn(bool)
{
    m_lastErr = FRM_RESULT_CANCEL;
    endRun();
}

void SetPinController::alertMsg(int flag, int)
{
    // Kept for alertDidEnd, where the value 1 makes the alert's button end the run. presentDialog
    // resets it, so it counts only when set during a run.
    m_flag = flag;
    // The button is the host's own word for OK, where it has a translation.
    queueAlert(QStringLiteral("Initialize Failed!"), QPixmap(), QCoreApplication::translate("QPlatformTheme", "OK"));
}

void SetPinController::alertDidEnd(bool withButton)
{
    if (withButton && m_flag == 1) {
        m_flag = 0;
        cancelBtn(false); // closes with result 15
    }
    m_alertReturnStatus = 1;
    m_bIntensity = false;
    // After a refusal both entries start again from empty, which also leaves OK disabled until
    // they are long enough.
    clearFields();
    focusFirstField();
}

