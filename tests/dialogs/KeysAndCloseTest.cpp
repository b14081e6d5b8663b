// The framework's windows driven from the keyboard and the window manager:
// in a PIN dialog Escape and the close are Cancel and Return is OK; the
// windows without input end only through FrmCloseWindow.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <cstring>
#include <string>

#include "ChangeUserPinController.h"
#include "CustomTextField.h"
#include "PressConfirmController.h"
#include "SetPinController.h"
#include "TransInfoController.h"
#include "UiScript.h"
#include "VerifyPinController.h"
#include "WaitingController.h"
#include "WeakPasswordController.h"

namespace {

// The enumerators' order is the index into the name tables in Name, so both must change together.
enum class Dialog { Verify, Change, Set, Weak, Press, Waiting, TransInfo };
enum class Input { Escape, Return, Close };
// Cancelled: the run ends as by Cancel (15 for a PIN dialog). OkRan: OK
// handed the PIN over. Stays: the window is still up after the input.
enum class Outcome { Cancelled, OkRan, Stays };

struct Case {
    Dialog dialog;
    // Set only for PIN dialogs: filling goes through pinDialog, which is null for the other
    // windows.
    bool filled;  // fields typed so that OK is enabled
    Input input;
    Outcome outcome;
};

// Gives names such as "VerifyFilledReturn". The outcome is not part of the name, so two cases may
// not differ in the outcome alone.
std::string Name(const Case &c)
{
    static const char *const dialogs[] = {"Verify", "Change", "Set", "Weak", "Press", "Waiting", "TransInfo"};
    static const char *const inputs[] = {"Escape", "Return", "Close"};
    return std::string(dialogs[static_cast<int>(c.dialog)]) + (c.filled ? "Filled" : "") +
           inputs[static_cast<int>(c.input)];
}

// Call it once the window is shown: before that there may be no platform window to receive the
// close event.
void Send(QWidget *w, Input input)
{
    if (input == Input::Close) {
        // As the window manager closes a window: a close event to its
        // platform window.
        QCloseEvent close;
        QCoreApplication::sendEvent(w->windowHandle(), &close);
        return;
    }
    // Keys go to the widget with the focus, as real typing does, so a field sees them before its
    // window; without a focus widget the window gets them directly.
    QWidget *target = w->focusWidget() ? w->focusWidget() : w;
    QTest::keyClick(target, input == Input::Escape ? Qt::Key_Escape : Qt::Key_Return);
}

// Old, new and confirmation as far as the dialog has fields; strong, and
// new equal to confirmation, so that OK hands them over.
void Fill(PinDialog &dialog)
{
    // The row is the number of fields less one: one field takes the old PIN, two take new and
    // confirmation, three take all. The dialog must have one to three fields; unused entries are
    // null and are not reached.
    const char *const pins[3][3] = {{"q1w2e3"}, {"z8x7c6", "z8x7c6"}, {"q1w2e3", "z8x7c6", "z8x7c6"}};
    const size_t n = dialog.fieldCount();
    for (size_t i = 0; i < n; ++i)
        QTest::keyClicks(dialog.field(i), QString::fromLatin1(pins[n - 1][i]));
}

// Given to the callbacks as their untyped argument. Each callback casts the dialog back to its own
// type, so it must be registered only with that dialog.
struct Handover {
    int calls = 0;
    ExpandableViewController *dialog = nullptr;
};

int VerifyCalled(void *args, char *, unsigned long)
{
    auto *h = static_cast<Handover *>(args);
    h->calls++;
    // Ends the dialog's run from inside the callback, so presentDialog returns 0; the counter
    // shows that OK came this far.
    static_cast<VerifyPinController *>(h->dialog)->closeWindow();
    return 0;
}

int ChangeCalled(void *args, char *, char *)
{
    auto *h = static_cast<Handover *>(args);
    h->calls++;
    static_cast<ChangeUserPinController *>(h->dialog)->closeWindow();
    return 0;
}

class KeysAndClose : public ::testing::TestWithParam<Case> {};

TEST_P(KeysAndClose, AnswersAsItsButtonsDo)
{
    const Case &c = GetParam();
    Handover handover;
    char pin[31] = {}, oldPin[31] = {};
    bool visibleAfterInput = false;
    long result = -1;
    ExpandableViewController *w = nullptr;
    PinDialog *pinDialog = nullptr;
    std::function<void()> closeWindow;
    // Callbacks and buffers are set before the dialog is presented. The weak-password window gets
    // no closeWindow, as each of its inputs is expected to end it.
    switch (c.dialog) {
    case Dialog::Verify: {
        auto &d = VerifyPinController::getVerifyPinController();
        d.callBack(&VerifyCalled, &handover, pin, sizeof pin);
        w = pinDialog = &d;
        closeWindow = [&d] { d.closeWindow(); };
        break;
    }
    case Dialog::Change: {
        auto &d = ChangeUserPinController::getChangeController();
        d.callBack(&ChangeCalled, &handover, oldPin, pin);
        w = pinDialog = &d;
        closeWindow = [&d] { d.closeWindow(); };
        break;
    }
    case Dialog::Set: {
        auto &d = SetPinController::getSetPinController();
        // This dialog has no callback; the PIN goes straight into the buffer, so its OK case is
        // checked by the buffer and not by the call counter.
        d.newPin(pin);
        w = pinDialog = &d;
        closeWindow = [&d] { d.closeWindow(); };
        break;
    }
    case Dialog::Weak: w = &WeakPasswordController::getWeakController(); break;
    case Dialog::Press: {
        auto &d = PressConfirmController::getPressController();
        w = &d;
        closeWindow = [&d] { d.closeWindow(); };
        break;
    }
    case Dialog::Waiting: {
        auto &d = WaitingController::getWaitController();
        w = &d;
        closeWindow = [&d] { d.closeWindow(); };
        break;
    }
    case Dialog::TransInfo: {
        auto &d = TransInfoController::getTransInfoController();
        w = &d;
        closeWindow = [&d] { d.closeWindow(); };
        break;
    }
    }
    // The callbacks read this during the run, so it has to be set before the dialog is presented.
    handover.dialog = w;

    UiScript script;
    script
        .when(Shown(w),
              [&] {
                  if (c.filled)
                      Fill(*pinDialog);
                  Send(w, c.input);
              })
        // Runs only while the window's run goes on.
        .when([] { return true; },
              [&] {
                  visibleAfterInput = w->isVisible();
                  // Ends a window that the input left open; without it the blocking calls below
                  // would not return.
                  if (closeWindow)
                      closeWindow();
              });
    script.start();
    switch (c.dialog) {
    case Dialog::Verify:
    case Dialog::Change:
    // Blocks until the dialog ends. The windows without a PIN give no result, so for them it stays
    // -1 and is not checked.
    case Dialog::Set: result = pinDialog->presentDialog(1033); break;
    case Dialog::Weak: WeakPasswordController::getWeakController().presentDetails(QString(), 1033); break;
    case Dialog::Press: PressConfirmController::getPressController().presentDetails(QString(), 1033); break;
    case Dialog::TransInfo:
        TransInfoController::getTransInfoController().presentDetails(QStringLiteral("Payee:Anna"), 1033);
        break;
    case Dialog::Waiting:
        WaitingController::getWaitController().presentDetails(QString(), 1033);
        // The waiting window's call returns at once, so events are served here until the script is
        // through. Otherwise the visibility check below would run before the input was even sent.
        ASSERT_TRUE(QTest::qWaitFor([&] { return script.finished(); }, 10000)) << "the script's steps";
        break;
    }
    EXPECT_FALSE(w->isVisible());

    switch (c.outcome) {
    case Outcome::Cancelled:
        EXPECT_FALSE(visibleAfterInput);
        if (pinDialog) {
            EXPECT_EQ(result, 15);
        }
        EXPECT_EQ(handover.calls, 0);
        // A cancelled dialog must leave the caller's buffer empty, even when the fields had been
        // filled.
        EXPECT_EQ(pin[0], 0);
        break;
    case Outcome::OkRan:
        EXPECT_EQ(result, 0);
        if (c.dialog == Dialog::Set) {
            // The value Fill types into both fields of a dialog with two.
            EXPECT_STREQ(pin, "z8x7c6");
        } else {
            EXPECT_EQ(handover.calls, 1);
        }
        break;
    case Outcome::Stays:
        EXPECT_TRUE(visibleAfterInput);
        EXPECT_EQ(handover.calls, 0);
        if (pinDialog) {
            EXPECT_EQ(result, 0);  // ended by closeWindow
        }
        break;
    }
}

using enum Dialog;
using enum Input;
using enum Outcome;
// Return in an unfilled PIN dialog leaves it open because OK is disabled. In the weak-password
// window Return ends the run just as Escape and the close do.
INSTANTIATE_TEST_SUITE_P(Windows, KeysAndClose,
    ::testing::Values(
        Case{Verify, false, Escape, Cancelled}, Case{Verify, false, Close, Cancelled},
        Case{Verify, true, Escape, Cancelled},  Case{Verify, false, Return, Stays},
        Case{Verify, true, Return, OkRan},
        Case{Change, false, Escape, Cancelled}, Case{Change, false, Close, Cancelled},
        Case{Change, false, Return, Stays},     Case{Change, true, Return, OkRan},
        Case{Set, false, Escape, Cancelled},    Case{Set, false, Close, Cancelled},
        Case{Set, false, Return, Stays},        Case{Set, true, Return, OkRan},
        Case{Weak, false, Escape, Cancelled},   Case{Weak, false, Close, Cancelled},
        Case{Weak, false, Return, Cancelled},
        Case{Press, false, Escape, Stays},      Case{Press, false, Close, Stays},
        Case{Press, false, Return, Stays},
        Case{Waiting, false, Escape, Stays},    Case{Waiting, false, Close, Stays},
        Case{Waiting, false, Return, Stays},
        Case{TransInfo, false, Escape, Stays},  Case{TransInfo, false, Close, Stays},
        Case{TransInfo, false, Return, Stays}),
    [](const ::testing::TestParamInfo<Case> &param) { return Name(param.param); });

} // namespace
