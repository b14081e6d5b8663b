#pragma once

#include <memory>

#include "MessageWindow.h"

namespace Ui {
class WaitingController;
}

// Tells the user that the token is at work. Not modal: shown, and the call
// returns; FrmCloseWindow hides it. The caller's text is not shown.
class WaitingController : public MessageWindow {
    Q_OBJECT
public:
    static WaitingController &getWaitController();
    ~WaitingController() override;

    void presentDetails(const QString &text, long langId);
    void closeWindow() override;
    QString message() const { return m_strMsg; }

private:
    WaitingController();

    std::unique_ptr<Ui::WaitingController> ui_;
    QString m_strMsg;
};
