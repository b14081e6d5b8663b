#pragma once

#include "QXWindowController.h"

class QPushButton;

// The About sheet: one text and one button; it always ends with 0.
class QXAboutWindowController : public QXWindowController {
    Q_OBJECT
public:
    explicit QXAboutWindowController(QWidget *mainWindow);
    bool showAboutWindow(QObject *delegate, Callback callback, const QString &context);
    QPushButton *okButton() const { return m_btnOk; }

private:
    QPushButton *m_btnOk = nullptr;
};
