#pragma once

#include <QString>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "promptory/Frm.h"

class StackedWindow;
class WindowActivation;

// The dispatcher behind the exported functions: picks the window, keeps the
// open-dialog stack and gives the focus back after the last dialog. With a
// display every operation runs on the GUI thread; without one the message
// windows keep widget-less entries and the PIN windows are cancelled.
class UIWrap {
public:
    static UIWrap &getUIWrap();

    int verifyPin(const std::string &slot, long langId, FrmVerifyPinCallBack callback, void *args, char *userPin,
                  size_t len);
    int changeUPin(const std::string &slot, long langId, FrmChangeUPinCallBack callback, void *args, char *oldPin,
                   char *newPin);
    int initChangeUPin(const std::string &slot, long langId, FrmChangeUPinCallBack callback, void *args,
                       char *oldPin, char *newPin);
    int setPin(const std::string &slot, long langId, char *userPin);
    int showPressConfirm(const QString &text, const std::string &slot, long langId);
    int showWaitControll(const QString &text, const std::string &slot, long langId);
    int showTransInfo(const QString &text, const std::string &slot, long langId);
    void alertMsg(const std::string &slot, int flag, int retryTimes);
    void closeWindow(const std::string &slot);

    // A press-the-button or transaction call has been entered: a close that
    // runs before its window is on the stack is held for that window.
    void noteOpening();
    size_t depth() const;
    // Calls entered whose window is not on the stack yet.
    size_t openingCount() const;

private:
    struct Entry {
        std::string key;
        StackedWindow *window;
        std::shared_ptr<StackedWindow> owned; // widget-less entries
    };

    UIWrap();
    bool headless() const;
    void remember(const std::string &slot, long langId);
    void addCurrentClass(StackedWindow *window, const std::string &key, std::shared_ptr<StackedWindow> owned = {});
    // Pushes a window whose call noteOpening announced; true when a held
    // close is due for it.
    bool addOpenedClass(StackedWindow *window, const std::string &key, std::shared_ptr<StackedWindow> owned = {});
    StackedWindow *getAndRemoveCurrentClassByKey(const std::string &key);
    bool removeWindow(StackedWindow *window);
    void emptyStack();
    void closeWindowOnMainThreadRunLoop();
    void closeHeld(StackedWindow *window);
    void activeWindow();
    int runMessageWindow(const QString &text, const std::string &slot, long langId, bool transInfo);
    template <typename Run>
    int runPinDialog(const std::string &slot, long langId, StackedWindow *window, bool pushed, Run run);

    std::unique_ptr<WindowActivation> activation_; // GUI thread

    mutable std::mutex mutex_; // all below
    std::string m_slotId;
    long m_langId = 0;
    std::vector<Entry> m_arrayCurrentClass;
    size_t opening_ = 0;
    size_t heldCloses_ = 0;
};
