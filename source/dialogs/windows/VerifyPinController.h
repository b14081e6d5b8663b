#pragma once

#include <memory>

#include "PinDialog.h"
#include "promptory/Frm.h"

namespace Ui {
class VerifyPinController;
}

// The PIN-entry window of FrmVerifyPin. OK copies the PIN into the caller's
// buffer and calls the caller's callback with the window still open; the
// callback's FrmCloseWindow or FrmAlert decides what follows.
class VerifyPinController : public PinDialog {
    Q_OBJECT
public:
    static VerifyPinController &getVerifyPinController();
    ~VerifyPinController() override;

    void callBack(FrmVerifyPinCallBack callback, void *args, char *userPin, size_t len);
    void alertMsg(int flag, int retryTimes) override;

protected:
    void okBtn() override;
    void cancelBtn(bool fromButton) override;
    void alertDidEnd(bool withButton) override;

private:
    VerifyPinController();
    void setTexts() override;

    std::unique_ptr<Ui::VerifyPinController> ui_;
    FrmVerifyPinCallBack m_verifyPinCallBack = nullptr;
    void *m_pArgs = nullptr;
    char *m_pPin = nullptr;
    size_t m_lenPin = 0;
};
