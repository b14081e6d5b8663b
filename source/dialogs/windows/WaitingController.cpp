/*
 * Shows a non-modal "in operation" notice from one shared window. presentDetails sets the texts
 * anew for the given language and returns after presenting it, ignoring its first argument.
 */
#include "WaitingController.h"

#include <QCheckBox>
#include <QLabel>

#include "WindowRegistry.h"
#include "multilang/WindowTexts.h"
#include "ui_WaitingController.h"

WaitingController &WaitingController::getWaitController()
{
    return WindowRegistry::instance<WaitingController>([] { return new WaitingController; });
}

WaitingController::WaitingController() : ui_(std::make_unique<Ui::WaitingController>())
{
    ui_->setupUi(this);
    bindBase(ui_->_middleBoxView, ui_->m_key);
    setModal(false);
}

WaitingController::~WaitingController() = default;

void WaitingController::presentDetails(const QString &, long langId)
{
    setLanguage(langId);
    m_strMsg = text(kelvo::kTextInOperation);
    ui_->m_tipMsg->setText(m_strMsg);
    setWindowTitle(QString());
    presentWindow();
}

void WaitingController::closeWindow()
{
    // There is no modal run to end, and the hidden instance stays registered for the next call.
    hide();
}
