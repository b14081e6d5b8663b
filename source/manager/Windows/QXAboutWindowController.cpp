/*
 * Fills the About sheet with its localized texts and shows it; the one button stops the sheet.
 */
#include "QXAboutWindowController.h"

#include <QLabel>
#include <QPushButton>

#include "Resources/Localization.h"
#include "ui_QXAboutWindowController.h"

QXAboutWindowController::QXAboutWindowController(QWidget *mainWindow) : QXWindowController(mainWindow)
{
    Ui::QXAboutWindowController ui;
    ui.setupUi(this);
    m_btnOk = ui.m_btnOk;
    ui.m_aboutText->setText(keystead::Tr("About Text"));
    m_btnOk->setText(keystead::Tr("OK"));
    m_btnOk->setDefault(true);
    setWindowTitle(keystead::Tr("About"));
    connect(m_btnOk, &QPushButton::clicked, this, [this] { stop(); });
}

bool QXAboutWindowController::showAboutWindow(QObject *delegate, Callback callback, const QString &context)
{
    // begin can refuse the start; the sheet then stays hidden and the caller gets false.
    if (!begin(delegate, std::move(callback), context))
        return false;
    showSheet();
    return true;
}
