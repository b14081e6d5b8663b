/*
 * Takes a new label for a token, writes it and calls back through finish(). Two paths set the OK
 * button while typing: the formatter's length notices and then controlTextDidChange(), which has
 * the last word because textChanged comes after validation. okThread() writes the label and opens
 * a result message without blocking. m_stopFlag tells methodDidEnd() whether the user closed that
 * message or stop() did, so that the callback runs once.
 */
#include "QXChangeTokenNameController.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "QXToken.h"
#include "ResultCodes.h"
#include "Resources/Localization.h"
#include "ui_QXChangeTokenNameController.h"

using keystead::Tr;

namespace {

// The token label's field width.
constexpr qsizetype kLabelBytes = 32;

} // namespace

QXChangeTokenNameController::QXChangeTokenNameController(QWidget *mainWindow) : QXWindowController(mainWindow)
{
    Ui::QXChangeTokenNameController ui;
    ui.setupUi(this);
    m_newTokenName = ui.m_newTokenName;
    m_okBtn = ui.m_okBtn;
    m_cancelBtn = ui.m_cancelBtn;
    ui.m_newTokenLabel->setText(Tr("ChangeName Title"));
    m_okBtn->setText(Tr("OK"));
    m_cancelBtn->setText(Tr("Cancel"));
    m_okBtn->setAutoDefault(false);
    m_cancelBtn->setAutoDefault(false);
    m_okBtn->setDefault(true);
    m_okBtn->setEnabled(false);
    setWindowTitle(Tr("App Title"));
    m_formatter = new QXNameFormatter(this);
    m_formatter->setDelegate(this);
    m_newTokenName->setValidator(m_formatter);
    connect(m_newTokenName, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    connect(m_okBtn, &QPushButton::clicked, this, [this] { okThread(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, [this] { stop(); });
}

bool QXChangeTokenNameController::setToken(std::shared_ptr<QXToken> token)
{
    m_token = std::move(token);
    return true;
}

bool QXChangeTokenNameController::changeTokenName(QObject *delegate, Callback callback, const QString &context)
{
    if (!m_token || !begin(delegate, std::move(callback), context))
        return false;
    showSheet();
    m_newTokenName->setFocus();
    return true;
}

void QXChangeTokenNameController::LengthMeet(const QXNameFormatter *)
{
    if (!m_bUnderFormatter) {
        m_bUnderFormatter = true;
        m_okBtn->setEnabled(true);
    }
}

void QXChangeTokenNameController::LengthNotMeet(const QXNameFormatter *)
{
    if (m_bUnderFormatter) {
        m_bUnderFormatter = false;
        m_okBtn->setEnabled(false);
    }
}

// What is written is the trimmed entry, and it must fit the label's bytes.
void QXChangeTokenNameController::controlTextDidChange()
{
    // Bytes are counted, not characters: ten 3-byte characters make 30 and pass, eleven make 33
    // and turn OK off although the formatter accepts them. Spaces alone trim to 0 and are refused
    // too.
    const qsizetype bytes = m_newTokenName->text().trimmed().toUtf8().size();
    m_okBtn->setEnabled(bytes >= 1 && bytes <= kLabelBytes);
}

void QXChangeTokenNameController::okThread()
{
    if (!m_token)
        return;
    m_stopFlag = 1;
    const long result = m_token->changeTokenName(m_newTokenName->text().trimmed().toStdString());
    auto *alert = new QMessageBox(QMessageBox::NoIcon, Tr("App Title"),
                                  Tr(result == keystead::kResultSuccess ? "Change USB Key Name Successfully!"
                                                                        : "Change USB Key Name Failed!"),
                                  QMessageBox::NoButton, this);
    alert->addButton(Tr("OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    m_alert = alert;
    connect(alert, &QMessageBox::finished, this, [this] { methodDidEnd(); });
    alert->open();
}

void QXChangeTokenNameController::methodDidEnd()
{
    m_alert = nullptr;
    // 2 means stop() is closing the message and will finish by itself; otherwise the user closed
    // it, and this ends the window with the refresh request, whether or not the write succeeded.
    if (m_stopFlag != 2) {
        m_stopFlag = 0;
        m_changeRet = keystead::kRefreshRequest;
        stop();
    }
}

void QXChangeTokenNameController::stop()
{
    if (!isPending())
        return;
    setMainTitle("App Title");
    // Fires textChanged if there was text, which turns OK off; the flag below needs resetting by
    // hand, as the formatter sends no notice for empty input.
    m_newTokenName->clear();
    m_bUnderFormatter = false;
    hide();
    // Must come before close(), whose finished handler runs methodDidEnd(); with the flag still at
    // 1 that would call stop() again.
    if (m_stopFlag != 0)
        m_stopFlag = 2;
    if (m_alert)
        m_alert->close();
    m_token.reset();
    finish(m_changeRet);
}
