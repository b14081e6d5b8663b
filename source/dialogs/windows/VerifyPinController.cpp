/*
 * Runs the PIN entry dialog and hands the typed PIN to the caller. callBack stores the caller's
 * function, argument and buffer, which okBtn later uses without closing the window. The caller's
 * answer may come back as alertMsg, whose flag is kept so that alertDidEnd can decide whether the
 * dialog ends with the alert.
 */
#include "VerifyPinController.h"

#include <QCheckBox>
#include <QPushButton>

#include "CustomTextField.h"
#include "WindowRegistry.h"
#include "WindowResources.h"
#include "multilang/WindowTexts.h"
#include "ui_VerifyPinController.h"

using namespace kelvo;

VerifyPinController &VerifyPinController::getVerifyPinController()
{
    return WindowRegistry::instance<VerifyPinController>([] { return new VerifyPinController; });
}

VerifyPinController::VerifyPinController() : ui_(std::make_unique<Ui::VerifyPinController>())
{
    ui_->setupUi(this);
    bindBase(ui_->_middleBoxView, ui_->m_key);
    // The single field bound here is the one okBtn reads as cache(0).
    bindFields({ui_->m_userPwd}, ui_->m_okBtn, ui_->m_cancelBtn);
    focusFirstField();
}

VerifyPinController::~VerifyPinController() = default;

// Only the pointers are kept, so args and the userPin buffer must stay valid for as long as OK can
// be pressed.
void VerifyPinController::callBack(FrmVerifyPinCallBack callback, void *args, char *userPin, size_t len)
{
    m_verifyPinCallBack = callback;
    m_pArgs = args;
    m_pPin = userPin;
    m_lenPin = len;
}

void VerifyPinController::setTexts()
{
    setWindowTitle(text(kTextVerifyTitle));
    ui_->m_userPwdLabel1->setText(text(kTextVerifyPrompt));
    ui_->m_userPwdLabel2->setText(text(kTextPinLabel));
    ui_->m_softKeyLabel->setText(text(kTextSoftKeyboard));
    ui_->m_okBtn->setText(text(kTextOk));
    ui_->m_cancelBtn->setText(text(kTextCancel));
}


void VerifyPinController::okBtn()
{
    // Disabled before anything else, so that a second click cannot submit again while the callback
    // runs.
    ui_->m_okBtn->setEnabled(false);
    const PinCache &pin = cache(0);
    if (pin.size() > maxLen) {
        queueAlert(formatted(kTextPinLengthRange, {long{minLen}, long{maxLen}}),
                   WindowResources::Image("info.png"));
        clearFields();
        focusFirstField();
        return;
    }
    const size_t count = pin.size();
    // No terminating NUL is written; the callback gets the length as its third argument. Without a
    // buffer the copy is skipped, but the callback still runs.
    if (m_pPin)
        std::copy(pin.data(), pin.data() + count, m_pPin);
    m_lenPin = count;
    if (m_verifyPinCallBack)
        m_verifyPinCallBack(m_pArgs, m_pPin, count);
}

void VerifyPinController::cancelBtn(bool fromButton)
{
    ui_->m_okBtn->setEnabled(false);
    // Only a real cancel records the cancel result; alertDidEnd passes false and leaves m_lastErr
    // as it is.
    if (fromButton)
        m_lastErr = FRM_RESULT_CANCEL;
    endRun();
}

// The locked text always shows 6 and ignores retryTimes, which only the wrong-PIN text uses. Any
// other flag queues an alert with no text or image.
void VerifyPinController::alertMsg(int flag, int retryTimes)
{
    m_flag = flag;
    if (flag == FRM_ALERT_PIN_LOCKED)
        queueAlert(formatted(kTextPinFrozen, {6}),
                   WindowResources::Image("locked.png"));
    else if (flag == FRM_ALERT_WRONG_PIN)
        queueAlert(formatted(kTextWrongPin, {retryTimes}),
                   WindowResources::Image("info.png"));
    else
        queueAlert(QString(), QPixmap());
}

void VerifyPinController::alertDidEnd(bool withButton)
{
    m_bIntensity = withButton;
    if (withButton && (m_flag == 1 || m_flag == 3)) {
        // Cleared so that the end of a later alert does not close the dialog on the strength of
        // this flag.
        m_flag = 0;
        cancelBtn(false); // closes with result 0
    }
}

