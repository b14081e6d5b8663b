/*
 * Prints a DER certificate as text into a read-only, fixed-width view in a window-modal dialog.
 * The constructor fills the view through Describe, which returns an empty string when the bytes do
 * not decode.
 */
#include "CertificatePanel.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "Resources/Localization.h"

CertificatePanel::CertificatePanel(QWidget *mainWindow, const std::vector<unsigned char> &der)
    : QDialog(mainWindow), m_text(new QPlainTextEdit(this))
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(keystead::Tr("Show Cert Title"));
    m_text->setReadOnly(true);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_text->setPlainText(Describe(der));
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *close = buttons->addButton(keystead::Tr("Close"), QDialogButtonBox::RejectRole);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(buttons);
    resize(560, 440);
}

QString CertificatePanel::text() const
{
    return m_text->toPlainText();
}

QString CertificatePanel::Describe(const std::vector<unsigned char> &der)
{
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert)
        return QString();
    BIO *out = BIO_new(BIO_s_mem());
    // Dropping the ESC_MSB flag and converting to UTF-8 keeps non-ASCII names readable instead of
    // escaped, and matches the fromUtf8 call below.
    X509_print_ex(out, cert, (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT, 0);
    char *data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // data points into the BIO's own memory, so the text must be copied before BIO_free.
    QString text = QString::fromUtf8(data, length);
    BIO_free(out);
    X509_free(cert);
    return text;
}
