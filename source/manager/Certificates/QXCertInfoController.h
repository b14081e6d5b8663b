#pragma once

#include <QMessageBox>
#include <QPointer>

#include <memory>

#include "Windows/QXWindowController.h"

class QLabel;

class QPushButton;
class QXCertInfo;

// The manager's own certificate sheet, for certificates whose key the
// certificate panel cannot show: issuer, subject and validity.
class QXCertInfoController : public QXWindowController {
    Q_OBJECT
public:
    explicit QXCertInfoController(QWidget *mainWindow);

    // Shows the certificate (or, without one, "There was not cert!") in any
    // case; false when a callback is pending or delegate or callback is missing.
    bool showCertificate(std::shared_ptr<const QXCertInfo> cert, QObject *delegate, Callback callback,
                         const QString &context);
    void stop() override;

    QPushButton *closeButton() const { return m_closeButton; }
    QLabel *issuerValue() const { return m_issureName; }
    QLabel *subjectValue() const { return m_subjectName; }
    QLabel *lifeValue() const { return m_usefulLife; }
    QMessageBox *alert() const { return m_alert; }

private:
    void showCertificateThread(const std::shared_ptr<const QXCertInfo> &cert);
    void initNormalInfo();

    QPushButton *m_closeButton = nullptr;
    QLabel *m_issureTextFieldCell = nullptr, *m_subjectTextFieldCell = nullptr, *m_usefulLifeTextFieldCell = nullptr;
    QLabel *m_issureName = nullptr, *m_subjectName = nullptr, *m_usefulLife = nullptr;
    QPointer<QMessageBox> m_alert;
};
