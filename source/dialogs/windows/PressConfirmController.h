#pragma once

#include <memory>

#include "MessageWindow.h"

namespace Ui {
class PressConfirmController;
}

// Asks the user to confirm on the token's own keys. Modal until
// FrmCloseWindow; the caller's text is not shown.
class PressConfirmController : public MessageWindow {
    Q_OBJECT
public:
    static PressConfirmController &getPressController();
    ~PressConfirmController() override;

    void presentDetails(const QString &text, long langId);
    void closeWindow() override;
    QString message() const { return m_strMsg; }

private:
    PressConfirmController();

    std::unique_ptr<Ui::PressConfirmController> ui_;
    QString m_strMsg;
    bool m_endSession = false;
};
