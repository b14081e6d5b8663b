#pragma once

#include <QDialog>

#include <vector>

class QPlainTextEdit;

// The certificate panel: the whole certificate as OpenSSL prints it, as a
// sheet on the main window. The main window closes it.
class CertificatePanel : public QDialog {
    Q_OBJECT
public:
    CertificatePanel(QWidget *mainWindow, const std::vector<unsigned char> &der);
    QString text() const;

    static QString Describe(const std::vector<unsigned char> &der);

private:
    QPlainTextEdit *m_text;
};
