// The exported functions called from worker threads and from the GUI
// thread: blocking, the open-dialog stack, closes and alerts. A deadlock
// fails through the test's time-out.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QThread>

#include <atomic>
#include <future>
#include <thread>

#include "CustomTextField.h"
#include "PressConfirmController.h"
#include "SetPinController.h"
#include "UIWrap.h"
#include "UiScript.h"
#include "VerifyPinController.h"
#include "WaitingController.h"
#include "promptory/Frm.h"

namespace {

// Serves the GUI thread until the condition holds.
template <typename Condition>
void ServeUntil(Condition done)
{
    // Runs on the GUI thread. The worker's call needs this thread to open and run its window, so
    // the loop has to keep processing events; blocking on a future here would deadlock. The short
    // sleep keeps the poll from using a full core. A condition that stays false ends only through
    // the test's time-out.
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    }
}

// For worker threads. It sleeps without processing events, so calling it on the GUI thread would
// block the very thread that runs the dialogs and sets the flags.
void WaitFor(const std::atomic<bool> &flag)
{
    while (!flag.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Both references are to shared controller instances, so a window left open by one test would
// still be there for the next.
class Dispatch : public ::testing::Test {
protected:
    // The tests touch widgets directly and serve events themselves, which works only if they run
    // on the thread the framework takes as its GUI thread.
    void SetUp() override { ASSERT_EQ(FrmIsGuiThread(), 1); }
    VerifyPinController &verify = VerifyPinController::getVerifyPinController();
    PressConfirmController &press = PressConfirmController::getPressController();
};

TEST_F(Dispatch, GuiThreadIsTheHostsOnly)
{
    // The explicit async policy matters: a deferred task would run inside get() on this same
    // thread and answer 1. As get() blocks without serving events, the query must also answer
    // without help from the GUI thread.
    EXPECT_EQ(std::async(std::launch::async, [] { return FrmIsGuiThread(); }).get(), 0);
}

// Three threads take part: the caller blocks in the press call, the closer waits until the window
// is up, and this thread runs the window between them.
TEST_F(Dispatch, PressConfirmOnAWorkerEndsByACloseFromAThird)
{
    std::atomic<bool> shown{false};
    UiScript script;
    script.when(Shown(&press), [&] { shown = true; });
    script.start();
    auto caller = std::async(std::launch::async, [] { return FrmPressConfirm("ignored", 1, 2052); });
    auto closer = std::async(std::launch::async, [&] {
        WaitFor(shown);
        return FrmCloseWindow(1);
    });
    // A wait of zero seconds only polls the future, so events continue to be served while the call
    // is still blocked.
    ServeUntil([&] { return caller.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // A close through FrmCloseWindow gives 0, unlike the cancel button, which gives
    // FRM_RESULT_CANCEL.
    EXPECT_EQ(caller.get(), 0);
    EXPECT_EQ(closer.get(), 0);
    EXPECT_FALSE(press.isVisible());
    EXPECT_EQ(UIWrap::getUIWrap().depth(), 0u);
}

// Passed through the callback's untyped argument. The two plain members are written before
// callbackDone is stored, so a thread that has seen the flag can read them. The result starts at
// -1 to tell a press call that did not return from one that gave 0.
struct NestedCall {
    std::atomic<bool> callbackDone{false};
    std::thread::id callbackThread;
    int pressResult = -1;
};

// Runs while the PIN dialog is still open and blocks until the nested press window has closed. The
// flag is set last, so it also means that the press call has returned.
int OpenPressInsideCallback(void *args, char *, unsigned long)
{
    auto *call = static_cast<NestedCall *>(args);
    call->callbackThread = std::this_thread::get_id();
    call->pressResult = FrmPressConfirm("nested", 1, 2052);
    call->callbackDone = true;
    return 0;
}

// The stack goes from the PIN dialog to the PIN dialog with the press window on top, then back
// down. The first close ends the press window and lets the callback return, the alert then goes to
// the PIN dialog, and the second close ends that dialog with 0.
TEST_F(Dispatch, PressInsideACallbackClosesFirstAndTheAlertReachesThePinDialog)
{
    NestedCall call;
    std::atomic<bool> pressShown{false};
    std::atomic<bool> alertShown{false};
    std::atomic<bool> alertDismissed{false};
    QString alertText;
    UiScript script;
    script.when(Shown(&verify), [&] {
        QTest::keyClicks(verify.field(0), QStringLiteral("abc123"));
        verify.okButton()->click();
    });
    script.when(Shown(&press), [&] { pressShown = true; });
    script.when(AlertShown(), [&] {
        alertShown = true;
        // DismissAlert returns a step, which is called at once. The text is stored and the alert
        // dismissed before the flag is set, so the poller's second close cannot come while the
        // alert is still up.
        DismissAlert(&alertText)();
        alertDismissed = true;
    });
    script.start();
    char pin[31] = {};
    auto caller = std::async(std::launch::async,
                             [&] { return FrmVerifyPin(1, 1033, OpenPressInsideCallback, &call, pin, sizeof pin); });
    auto poller = std::async(std::launch::async, [&] {
        WaitFor(pressShown);
        FrmCloseWindow(1); // the press window, the top one
        // Waiting for the callback, not just for the first close to return, makes sure the press
        // call has ended and the PIN dialog is the top one again before the alert is sent.
        WaitFor(call.callbackDone);
        FrmAlert(1, FRM_ALERT_WRONG_PIN, 3); // the PIN dialog, the bottom one
        WaitFor(alertDismissed);
        return FrmCloseWindow(1);
    });
    ServeUntil([&] { return caller.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(caller.get(), 0);
    EXPECT_EQ(poller.get(), 0);
    EXPECT_EQ(call.pressResult, 0);
    // FrmVerifyPin was called on a worker, yet its callback runs on the GUI thread, not on the
    // caller's.
    EXPECT_EQ(call.callbackThread, std::this_thread::get_id());
    // The alert's last argument, 3, must appear as a digit in the text shown.
    EXPECT_TRUE(alertText.contains(QLatin1Char('3')));
    EXPECT_EQ(UIWrap::getUIWrap().depth(), 0u);
}

TEST_F(Dispatch, ACloseForAnySlotClosesTheTopDialog)
{
    std::atomic<bool> shown{false};
    UiScript script;
    script.when(Shown(&verify), [&] { shown = true; });
    script.start();
    char pin[31] = {};
    auto caller =
        std::async(std::launch::async, [&] { return FrmVerifyPin(1, 1033, nullptr, nullptr, pin, sizeof pin); });
    auto closer = std::async(std::launch::async, [&] {
        WaitFor(shown);
        // The dialog was opened with 1 and is closed with 7: the number does not choose which
        // dialog closes.
        return FrmCloseWindow(7);
    });
    ServeUntil([&] { return caller.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(caller.get(), 0);
    EXPECT_EQ(closer.get(), 0);
}

TEST_F(Dispatch, ClosesAndAlertsWithAnEmptyStackDoNothing)
{
    auto worker = std::async(std::launch::async, [] {
        // The calls are chained, so each later one runs only if those before it gave 0. The same
        // kind of calls is repeated below from the GUI thread, to cover both ways in.
        return FrmCloseWindow(1) == 0 && FrmAlert(1, FRM_ALERT_PIN_LOCKED, 0) == 0 && FrmCloseWindow(2) == 0;
    });
    ServeUntil([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(worker.get());
    EXPECT_EQ(FrmCloseWindow(1), 0);
    EXPECT_EQ(FrmAlert(1, FRM_ALERT_WRONG_PIN, 2), 0);
    EXPECT_EQ(VisibleAlert(), nullptr);
}

TEST_F(Dispatch, SetPinIsReachedByNeitherCloseNorAlert)
{
    auto &setPin = SetPinController::getSetPinController();
    std::atomic<bool> shown{false};
    std::atomic<bool> othersDone{false};
    bool stillOpen = false;
    UiScript script;
    script.when(Shown(&setPin), [&] { shown = true; });
    // Looks at the dialog only after both foreign calls have returned, then ends it with its own
    // cancel button, as the close has no effect on it.
    script.when([&] { return othersDone.load(); }, [&] {
        stillOpen = setPin.isVisible() && !VisibleAlert();
        setPin.cancelButton()->click();
    });
    script.start();
    char pin[31] = {};
    auto caller = std::async(std::launch::async, [&] { return FrmSetPin(1, 1033, pin); });
    auto other = std::async(std::launch::async, [&] {
        WaitFor(shown);
        const bool zero = FrmAlert(1, FRM_ALERT_PIN_LOCKED, 0) == 0 && FrmCloseWindow(1) == 0;
        // Set whatever the two calls returned; otherwise a wrong result would leave the dialog
        // open and the test hanging instead of failing.
        othersDone = true;
        return zero;
    });
    ServeUntil([&] { return caller.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // The cancel result shows that the button ended the dialog; a close would have given 0.
    EXPECT_EQ(caller.get(), FRM_RESULT_CANCEL);
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(stillOpen);
}

TEST_F(Dispatch, WaitingReturnsAtOnceAndStaysUntilClosed)
{
    auto &waiting = WaitingController::getWaitController();
    auto opened = std::async(std::launch::async, [] { return FrmWaitControll("ignored", 1, 1028); });
    // The call is ready while its window is still up, so no script is needed to end it. The window
    // keeps its place on the stack until the close below.
    ServeUntil([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(opened.get(), 0);
    EXPECT_TRUE(waiting.isVisible());
    EXPECT_EQ(UIWrap::getUIWrap().depth(), 1u);
    auto closed = std::async(std::launch::async, [] { return FrmCloseWindow(1); });
    ServeUntil([&] { return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(closed.get(), 0);
    EXPECT_FALSE(waiting.isVisible());
}

TEST_F(Dispatch, ACloseBeforeThePressWindowIsPushedEndsThatCallOnly)
{
    std::future<int> pressCall;
    int pressResult = -1;
    bool pinDialogIntact = false;
    UiScript script;
    script.when(Shown(&verify), [&] {
        // While the GUI thread is busy here, the press call is entered on a
        // worker but cannot push its window; the close comes in between.
        pressCall = std::async(std::launch::async, [] { return FrmPressConfirm("ignored", 1, 2052); });
        // Spins without processing events on purpose: serving them here would let the press window
        // be pushed, and the close would then meet an open window instead of a call that is still
        // opening.
        while (UIWrap::getUIWrap().openingCount() == 0)
            std::this_thread::yield();
        EXPECT_EQ(FrmCloseWindow(1), 0);
        // The close was used up by the press call that is still opening, so the PIN dialog stays
        // on the stack.
        EXPECT_EQ(UIWrap::getUIWrap().depth(), 1u);
    });
    // Until the first step has assigned it, the future has no state, and calling wait_for on it
    // would be undefined; valid() guards against that.
    script.when([&] { return pressCall.valid() && pressCall.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                [&] {
                    pressResult = pressCall.get();
                    pinDialogIntact = verify.isVisible() && UIWrap::getUIWrap().depth() == 1;
                    // Nothing else ends the PIN dialog, so FrmVerifyPin would not return without
                    // this close.
                    FrmCloseWindow(1);
                });
    script.start();
    char pin[31] = {};
    auto caller =
        std::async(std::launch::async, [&] { return FrmVerifyPin(1, 1033, nullptr, nullptr, pin, sizeof pin); });
    ServeUntil([&] { return caller.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(caller.get(), 0);
    EXPECT_EQ(pressResult, 0);
    EXPECT_TRUE(pinDialogIntact);
    EXPECT_FALSE(press.isVisible());
}

TEST_F(Dispatch, CallsOnTheGuiThreadTakeTheDirectPath)
{
    UiScript script;
    script.when(Shown(&press), [] {
        EXPECT_EQ(FrmIsGuiThread(), 1);
        FrmCloseWindow(1);
    });
    script.start();
    // Blocks on the GUI thread itself, with no ServeUntil around it: the script's step runs from
    // inside this call and closes the window.
    EXPECT_EQ(FrmPressConfirm("ignored", 1, 1033), 0);

    UiScript verifyScript;
    verifyScript.when(Shown(&verify), [&] { verify.cancelButton()->click(); });
    verifyScript.start();
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(3, 1033, nullptr, nullptr, pin, sizeof pin), FRM_RESULT_CANCEL);
    EXPECT_EQ(UIWrap::getUIWrap().depth(), 0u);
}

} // namespace
