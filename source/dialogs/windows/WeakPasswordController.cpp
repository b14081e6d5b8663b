/*
 * Shows a modal notice asking for the default PIN to be changed, with a single button.
 * presentDetails ignores its text argument, loads the texts for the language and blocks in
 * runModal until Cencal stops it.
 */
#include "WeakPasswordController.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "WindowRegistry.h"
#include "multilang/WindowTexts.h"
#include "ui_WeakPasswordController.h"

WeakPasswordController &WeakPasswordController::getWeakController()
{
    return WindowRegistry::instance<WeakPasswordController>([] { return new WeakPasswordController; });
}

WeakPasswordController::WeakPasswordController() : ui_(std::make_unique<Ui::WeakPasswordController>())
{
    ui_->setupUi(this);
    bindBase(ui_->_middleBoxView, ui_->m_key);
    ui_->m_cancelBtn->setDefault(true);
    // reject() is overridden to call Cencal too, so Escape ends the modal run the same way as the
    // button.
    connect(ui_->m_cancelBtn, &QPushButton::clicked, this, [this] { Cencal(); });
}

WeakPasswordController::~WeakPasswordController() = default;

void WeakPasswordController::presentDetails(const QString &, long langId)
{
    setLanguage(langId);
    m_strMsg = text(kelvo::kTextChangeDefaultPin);
    // The button named m_cancelBtn carries the OK text.
    m_title = text(kelvo::kTextOk);
    ui_->m_showMsg->setText(m_strMsg);
    ui_->m_cancelBtn->setText(m_title);
    setWindowTitle(QString());
    runModal();
}

void WeakPasswordController::Cencal()
{
    stopModal();
}
