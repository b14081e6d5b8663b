#pragma once

#include <memory>

#include "PinDialog.h"
#include "promptory/Frm.h"

namespace Ui {
class SetPinController;
}

// The set-PIN window: new PIN and confirmation. OK with an accepted PIN
// writes it into the caller's buffer and closes the window. Under
// FrmInitChangeUPin it also keeps a callback and an old-PIN buffer, and uses
// neither.
class SetPinController : public PinDialog {
    Q_OBJECT
public:
    static SetPinController &getSetPinController();
    ~SetPinController() override;

    void newPin(char *buffer);
    void callBack(FrmChangeUPinCallBack callback, void *args, char *oldPin, char *newPin);
    void alertMsg(int flag, int retryTimes) override;

protected:
    void okBtn() override;
    void cancelBtn(bool fromButton) override;
    void alertDidEnd(bool withButton) override;

private:
    SetPinController();
    void setTexts() override;

    std::unique_ptr<Ui::SetPinController> ui_;
    long m_alertReturnStatus = 1;
    FrmChangeUPinCallBack m_changeUserPinCallBack = nullptr;
    void *m_pArgs = nullptr;
    char *m_ucOldPin = nullptr;
    char *m_ucNewPin = nullptr;
};
