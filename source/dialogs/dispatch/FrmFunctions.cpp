// The framework's C interface. Every call moves to the GUI thread (directly
// when it is already there) and no exception leaves it.
#include <QString>

#include <string>

#include "GuiThread.h"
#include "UIWrap.h"
#include "promptory/Frm.h"

namespace {

std::string SlotText(int slotId)
{
    return std::to_string(slotId);
}

QString Utf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// Runs a window call on the GUI thread; `fallback` when it cannot run.
template <typename Call>
int OnGuiThread(int fallback, Call call)
{
    try {
        GuiThread &gui = GuiThread::instance();
        // No GUI thread serves the queue in headless mode, so the call runs on the caller's own
        // thread.
        if (gui.mode() == GuiThread::Mode::Headless)
            return call();
        // Preset to the fallback, because runBlocking also returns without running the job once
        // the GUI thread has stopped.
        int result = fallback;
        gui.runBlocking([&] {
            // Caught inside the job, since drain swallows exceptions on the GUI thread and the
            // outer catch on a waiting thread would not see them.
            try {
                result = call();
            } catch (...) {
                result = fallback;
            }
        });
        return result;
    } catch (...) {
        return fallback;
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int FrmVerifyPin(int slotId, long langId, FrmVerifyPinCallBack cb,
                                                        void *args, char *userPin, size_t len)
{
    const std::string slot = SlotText(slotId);
    // A call that cannot run reports cancel rather than OK, so an unfilled userPin is not
    // announced as entered.
    return OnGuiThread(FRM_RESULT_CANCEL,
                       [&] { return UIWrap::getUIWrap().verifyPin(slot, langId, cb, args, userPin, len); });
}

__attribute__((visibility("default"))) int FrmChangeUPin(int slotId, long langId, FrmChangeUPinCallBack cb,
                                                         void *args, char *oldPin, char *newPin)
{
    return OnGuiThread(FRM_RESULT_CANCEL, [&] {
        return UIWrap::getUIWrap().changeUPin(SlotText(slotId), langId, cb, args, oldPin, newPin);
    });
}

__attribute__((visibility("default"))) int FrmInitChangeUPin(int slotId, long langId, FrmChangeUPinCallBack cb,
                                                             void *args, char *oldPin, char *newPin)
{
    return OnGuiThread(FRM_RESULT_CANCEL, [&] {
        return UIWrap::getUIWrap().initChangeUPin(SlotText(slotId), langId, cb, args, oldPin, newPin);
    });
}

__attribute__((visibility("default"))) int FrmSetPin(int slotId, long langId, char *newPin)
{
    return OnGuiThread(FRM_RESULT_CANCEL,
                       [&] { return UIWrap::getUIWrap().setPin(SlotText(slotId), langId, newPin); });
}

__attribute__((visibility("default"))) int FrmPressConfirm(const char *msg, int slotId, long langId)
{
    try {
        // The text is converted inside this try, before the hand-over, because OnGuiThread cannot
        // catch what is thrown outside it.
        const QString text = Utf8(msg);
        // Called on the calling thread before the window call is queued, so it does not wait for a
        // GUI thread still busy with earlier work.
        UIWrap::getUIWrap().noteOpening();
        return OnGuiThread(FRM_RESULT_OK,
                           [&] { return UIWrap::getUIWrap().showPressConfirm(text, SlotText(slotId), langId); });
    } catch (...) {
        return FRM_RESULT_OK;
    }
}

__attribute__((visibility("default"))) int FrmTransInfo(int slotId, long langId, const char *utf8Info)
{
    try {
        const QString text = Utf8(utf8Info);
        UIWrap::getUIWrap().noteOpening();
        return OnGuiThread(FRM_RESULT_OK,
                           [&] { return UIWrap::getUIWrap().showTransInfo(text, SlotText(slotId), langId); });
    } catch (...) {
        return FRM_RESULT_OK;
    }
}

__attribute__((visibility("default"))) int FrmWaitControll(const char *msg, int slotId, long langId)
{
    try {
        const QString text = Utf8(msg);
        return OnGuiThread(FRM_RESULT_OK,
                           [&] { return UIWrap::getUIWrap().showWaitControll(text, SlotText(slotId), langId); });
    } catch (...) {
        return FRM_RESULT_OK;
    }
}

__attribute__((visibility("default"))) int FrmAlert(int slotId, int flag, int retryTimes)
{
    try {
        GuiThread &gui = GuiThread::instance();
        if (gui.mode() == GuiThread::Mode::Headless)
            return FRM_RESULT_OK; // no PIN window can be open
        const std::string slot = SlotText(slotId);
        // Posted without waiting, so a caller on another thread gets control back while the GUI
        // thread is still busy. The slot text and the numbers are captured by value, because this
        // function may have returned before the job runs.
        gui.post([slot, flag, retryTimes] {
            try {
                UIWrap::getUIWrap().alertMsg(slot, flag, retryTimes);
            } catch (...) {
            }
        });
    } catch (...) {
    }
    // The result says nothing about the alert itself: a failed or dropped one gives OK too.
    return FRM_RESULT_OK;
}

__attribute__((visibility("default"))) int FrmCloseWindow(int slotId)
{
    const std::string slot = SlotText(slotId);
    // Unlike FrmAlert, this waits until closeWindow has ended; a failure is still reported as OK.
    return OnGuiThread(FRM_RESULT_OK, [&] {
        UIWrap::getUIWrap().closeWindow(slot);
        return FRM_RESULT_OK;
    });
}

__attribute__((visibility("default"))) int FrmIsGuiThread(void)
{
    // A first call here can itself create the GuiThread and so start the framework's own thread.
    // In headless mode no thread counts as the GUI thread and the answer is 0.
    try {
        return GuiThread::instance().isGuiThread() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

} // extern "C"
