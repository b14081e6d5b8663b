/*
 * Shows a fixed prompt in the run's language and holds the caller in a nested modal loop until
 * closeWindow ends it. The constructor is private, so the window is obtained through
 * getPressController.
 */
#include "PressConfirmController.h"

#include <QCheckBox>
#include <QLabel>

#include "WindowRegistry.h"
#include "multilang/WindowTexts.h"
#include "ui_PressConfirmController.h"

PressConfirmController &PressConfirmController::getPressController()
{
    return WindowRegistry::instance<PressConfirmController>([] { return new PressConfirmController; });
}

PressConfirmController::PressConfirmController() : ui_(std::make_unique<Ui::PressConfirmController>())
{
    ui_->setupUi(this);
    bindBase(ui_->_middleBoxView, ui_->m_key);
}

PressConfirmController::~PressConfirmController() = default;

void PressConfirmController::presentDetails(const QString &, long langId)
{
    setLanguage(langId);
    m_strMsg = text(kelvo::kTextPressOnToken);
    // The label is filled before runModal, which does not return until the window is closed.
    ui_->m_tipMsg->setText(m_strMsg);
    setWindowTitle(QString());
    m_endSession = false;
    if (!m_endSession)
        runModal();
}

void PressConfirmController::closeWindow()
{
    m_endSession = true;
    abortModal();
}
