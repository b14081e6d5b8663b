#pragma once

#include <memory>

#include "PinDialog.h"
#include "promptory/Frm.h"

namespace Ui {
class ChangeUserPinController;
}

// The change-PIN window of FrmChangeUPin: old PIN, new PIN, confirmation.
// OK checks them in order, each refusal awaited in its alert, then copies
// both PINs into the caller's buffers and calls the callback.
class ChangeUserPinController : public PinDialog {
    Q_OBJECT
public:
    static ChangeUserPinController &getChangeController();
    ~ChangeUserPinController() override;

    void callBack(FrmChangeUPinCallBack callback, void *args, char *oldPin, char *newPin);
    void alertMsg(int flag, int retryTimes) override;

protected:
    void okBtn() override;
    void cancelBtn(bool fromButton) override;
    void alertDidEnd(bool withButton) override;

private:
    ChangeUserPinController();
    void setTexts() override;

    std::unique_ptr<Ui::ChangeUserPinController> ui_;
    long m_alertReturnStatus = 1;
    FrmChangeUPinCallBack m_changeUserPinCallBack = nullptr;
    void *m_pArgs = nullptr;
    char *m_ucOldPin = nullptr;
    char *m_ucNewPin = nullptr;
};
