/*
 * Shows a certificate's issuer, subject and validity in a sheet on the main window, or an alert
 * when there is no decoded certificate. showCertificate opens the request with begin, and both the
 * close button and the alert lead to stop, which ends it through finish. The shown texts are
 * looked up again for each certificate.
 */
#include "QXCertInfoController.h"

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "QXCertInfo.h"
#include "Resources/Localization.h"
#include "ui_certView.h"

using keystead::Tr;

namespace {

// Fills the "%@" placeholders of a text in order; nothing else of the text
// is read as a format.
QString FillPlaceholders(QString text, const QStringList &values)
{
    // Each search starts from the beginning, so a value must not itself contain "%@"; the dates
    // passed here hold only digits and hyphens. Values left over when the placeholders run out are
    // ignored.
    for (const QString &value : values) {
        const qsizetype at = text.indexOf(QLatin1String("%@"));
        if (at < 0)
            break;
        text.replace(at, 2, value);
    }
    return text;
}

} // namespace

QXCertInfoController::QXCertInfoController(QWidget *mainWindow) : QXWindowController(mainWindow)
{
    // The ui object may be local: it only holds pointers, and the widgets belong to this window.
    // Those needed later are kept in members.
    Ui::certView ui;
    ui.setupUi(this);
    m_closeButton = ui.m_closeButton;
    m_issureTextFieldCell = ui.m_issureTextFieldCell;
    m_subjectTextFieldCell = ui.m_subjectTextFieldCell;
    m_usefulLifeTextFieldCell = ui.m_usefulLifeTextFieldCell;
    m_issureName = ui.m_issureName;
    m_subjectName = ui.m_subjectName;
    m_usefulLife = ui.m_usefulLife;
    // The token writes these texts: markup in a name is shown, never rendered.
    for (QLabel *value : {m_issureName, m_subjectName, m_usefulLife})
        value->setTextFormat(Qt::PlainText);
    ui.m_certInfoBox->setTitle(Tr("Show Certificate Infomation"));
    m_closeButton->setDefault(true);
    connect(m_closeButton, &QPushButton::clicked, this, [this] { stop(); });
}

bool QXCertInfoController::showCertificate(std::shared_ptr<const QXCertInfo> cert, QObject *delegate,
                                           Callback callback, const QString &context)
{
    // begin must come first, because stop does nothing unless a request is pending.
    const bool taken = begin(delegate, std::move(callback), context);
    showCertificateThread(cert);
    return taken;
}

void QXCertInfoController::showCertificateThread(const std::shared_ptr<const QXCertInfo> &cert)
{
    if (!cert || !cert->isDecoded()) {
        auto *alert = new QMessageBox(QMessageBox::NoIcon, Tr("App Title"), Tr("There was not cert!"),
                                      QMessageBox::NoButton, parentWidget());
        alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        // open() returns at once, so the alert lives on the heap and deletes itself when closed.
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        m_alert = alert;
        connect(alert, &QMessageBox::finished, this, [this, alert] {
            // When stop closes the alert it has already cleared m_alert, so this test fails and
            // stop is not entered again. When the user ends the alert, the pointers match and the
            // request is finished here.
            if (m_alert == alert)
                stop();
        });
        alert->open();
        return;
    }
    m_issureName->setText(QString::fromStdString(cert->getIssureName()));
    m_subjectName->setText(QString::fromStdString(cert->getSubjectName()));
    m_usefulLife->setText(FillPlaceholders(
        Tr("show useful"), {QString::fromStdString(cert->getNotBefore()), QString::fromStdString(cert->getNotAfter())}));
    initNormalInfo();
    showSheet();
    m_closeButton->setFocus();
}

void QXCertInfoController::initNormalInfo()
{
    m_closeButton->setText(Tr("Close"));
    m_issureTextFieldCell->setText(Tr("IssuerName"));
    m_subjectTextFieldCell->setText(Tr("SubjectName"));
    m_usefulLifeTextFieldCell->setText(Tr("Useful life"));
    setWindowTitle(Tr("Show Cert Title"));
    // setMainTitle is given the text's key, not its translation; stop sets "App Title" again.
    setMainTitle("Show Cert Title");
}

void QXCertInfoController::stop()
{
    // Makes repeated calls harmless, so one request is not finished twice.
    if (!isPending())
        return;
    if (m_alert) {
        QMessageBox *alert = m_alert;
        // Cleared before close(), which can emit finished and run the handler above.
        m_alert = nullptr;
        alert->close();
    }
    setMainTitle("App Title");
    // Comes last, once the alert is closed and the main title is back.
    finish(0);
}
