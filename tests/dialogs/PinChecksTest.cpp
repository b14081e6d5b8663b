// The checks of the change-PIN and set-PIN windows before a PIN is handed
// over, their alerts, and the Tab and Return rules.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <cstring>
#include <string>

#include "ChangeUserPinController.h"
#include "PressConfirmController.h"
#include "VerifyPinController.h"
#include "CustomTextField.h"
#include "SetPinController.h"
#include "UiScript.h"
#include "multilang/WindowTexts.h"
#include "promptory/Frm.h"

namespace {

const QString kNone;

// One row of the tables below: what is typed into the fields and the alert that OK should raise.
struct CheckCase {
    const char *oldPin; // unused by the set-PIN window
    const char *newPin;
    const char *confirm;
    unsigned long alertId; // 0: accepted
};

// Gives the expected alert text. It matches because the windows in these tests are opened with
// language 1033.
QString EnglishText(unsigned long id)
{
    return QString::fromUtf8(kelvo::EnglishWindowText(id));
}

// Looks at the PIN cache and the visible text separately, since the field does not hold the PIN
// itself and one could be cleared without the other. With nothing typed, OK must be off as well.
bool AllFieldsEmpty(const PinDialog &dialog)
{
    for (size_t i = 0; i < dialog.fieldCount(); ++i) {
        if (!dialog.cache(i).empty() || !dialog.field(i)->text().isEmpty())
            return false;
    }
    return !dialog.okButton()->isEnabled();
}

struct ChangeCall {
    int calls = 0;
    std::string oldPin;
    std::string newPin;
};

int RecordChange(void *args, char *oldPin, char *newPin)
{
    // The PINs are copied into strings of the test's own, so they can be compared after the window
    // has closed.
    auto *call = static_cast<ChangeCall *>(args);
    call->calls++;
    call->oldPin = oldPin;
    call->newPin = newPin;
    // Closing from inside the callback is what lets the waiting FrmChangeUPin call return, with 0.
    FrmCloseWindow(1);
    return 0;
}

class ChangeChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ChangeChecks, AlertOrCallback)
{
    const CheckCase &c = GetParam();
    auto &dialog = ChangeUserPinController::getChangeController();
    QString alertText;
    bool emptyAfterAlert = false;
    UiScript script;
    // The script has to be prepared and started before FrmChangeUPin, because that call returns
    // only once the window has closed.
    script.when(Shown(&dialog), [&] {
        QTest::keyClicks(dialog.field(0), QString::fromLatin1(c.oldPin));
        QTest::keyClicks(dialog.field(1), QString::fromLatin1(c.newPin));
        QTest::keyClicks(dialog.field(2), QString::fromLatin1(c.confirm));
        dialog.okButton()->click();
    });
    if (c.alertId) {
        // The fields are inspected after the alert has gone but while the window is still open.
        // They are empty after closing too, so a later look could not tell whether the alert had
        // cleared them.
        script.when(AlertShown(), DismissAlert(&alertText)).when([] { return !VisibleAlert(); }, [&] {
            emptyAfterAlert = AllFieldsEmpty(dialog);
            FrmCloseWindow(1);
        });
    }
    script.start();
    char oldBuffer[31] = {};
    char newBuffer[31] = {};
    ChangeCall call;
    EXPECT_EQ(FrmChangeUPin(1, 1033, RecordChange, &call, oldBuffer, newBuffer), 0);
    if (c.alertId) {
        // Where the built-in text has "%d - %d" the window shows the numbers 6 - 12. The replace
        // leaves a text without placeholders unchanged.
        EXPECT_EQ(alertText, EnglishText(c.alertId).replace(QLatin1String("%d - %d"), QLatin1String("6 - 12")));
        EXPECT_TRUE(emptyAfterAlert);
        // An alert means that the PINs went nowhere: neither to the callback nor into the caller's
        // buffer.
        EXPECT_EQ(call.calls, 0);
        EXPECT_EQ(oldBuffer[0], 0);
    } else {
        EXPECT_EQ(call.calls, 1);
        EXPECT_EQ(call.oldPin, c.oldPin);
        EXPECT_EQ(call.newPin, c.newPin);
    }
    EXPECT_TRUE(AllFieldsEmpty(dialog));
}

// Each refused row is meant to trip one check. "xyz780" differs from "xyz789" in the last
// character only, "123456" and "abcdef" lack letters or digits, and "aaa111" has both but repeats
// a character three times. The accepted PINs have 6, 9 and 12 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangeChecks,
    ::testing::Values(CheckCase{"abc123", "abc123", "abc123", kelvo::kTextNewPinSameAsOld},
                      CheckCase{"abc123", "xyz789", "xyz780", kelvo::kTextNewPinsDiffer},
                      CheckCase{"abc123", "123456", "123456", kelvo::kTextPinTooSimple},
                      CheckCase{"abc123", "abcdef", "abcdef", kelvo::kTextPinTooSimple},
                      CheckCase{"abc123", "aaa111", "aaa111", kelvo::kTextPinTooSimple},
                      CheckCase{"abc123", "xyz789", "xyz789", 0},
                      CheckCase{"abc123", "xyz789abc", "xyz789abc", 0},
                      CheckCase{"abc123", "xyz789abc123", "xyz789abc123", 0}));

class SetPinChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SetPinChecks, AlertOrBuffer)
{
    const CheckCase &c = GetParam();
    auto &dialog = SetPinController::getSetPinController();
    QString alertText;
    bool emptyAfterAlert = false;
    UiScript script;
    script.when(Shown(&dialog), [&] {
        QTest::keyClicks(dialog.field(0), QString::fromLatin1(c.newPin));
        QTest::keyClicks(dialog.field(1), QString::fromLatin1(c.confirm));
        dialog.okButton()->click();
    });
    // The alert does not end the window, so the script cancels it afterwards, and FrmSetPin
    // reports FRM_RESULT_CANCEL.
    if (c.alertId) {
        script.when(AlertShown(), DismissAlert(&alertText)).when([] { return !VisibleAlert(); }, [&] {
            emptyAfterAlert = AllFieldsEmpty(dialog);
            dialog.cancelButton()->click();
        });
    }
    script.start();
    char buffer[31];
    // The zero fill makes buffer[0] show whether a refused PIN was copied, and it leaves a
    // terminator after an accepted one for EXPECT_STREQ.
    std::memset(buffer, 0, sizeof buffer);
    const int result = FrmSetPin(1, 1033, buffer);
    if (c.alertId) {
        EXPECT_EQ(result, FRM_RESULT_CANCEL);
        EXPECT_EQ(alertText, EnglishText(c.alertId));
        EXPECT_TRUE(emptyAfterAlert);
        EXPECT_EQ(buffer[0], 0);
    } else {
        EXPECT_EQ(result, FRM_RESULT_OK);
        EXPECT_STREQ(buffer, c.newPin);
    }
    EXPECT_TRUE(AllFieldsEmpty(dialog));
}

// The first member stays empty because this window has no old PIN, so there is also no row for a
// new PIN equal to the old one.
INSTANTIATE_TEST_SUITE_P(Table, SetPinChecks,
                         ::testing::Values(CheckCase{"", "xyz789", "xyz780", kelvo::kTextNewPinsDiffer},
                                           CheckCase{"", "123456", "123456", kelvo::kTextPinTooSimple},
                                           CheckCase{"", "abcdef", "abcdef", kelvo::kTextPinTooSimple},
                                           CheckCase{"", "xyz789", "xyz789", 0},
                                           CheckCase{"", "xyz789abc", "xyz789abc", 0},
                                           CheckCase{"", "xyz789abc123", "xyz789abc123", 0}));

// Tab walks the fields to OK, Return presses OK only when it is enabled.
template <typename Dialog>
void CheckTabAndReturn(Dialog &dialog, const std::function<int()> &open, int expected)
{
    // Receives the focused widget before each field is filled, then the one reached by the last
    // Tab: one entry more than there are fields.
    std::vector<QWidget *> focusOrder;
    bool returnIgnoredWhileOff = false;
    UiScript script;
    script.when(Shown(&dialog), [&] {
        for (size_t i = 0; i < dialog.fieldCount(); ++i) {
            QWidget *focused = dialog.focusWidget();
            focusOrder.push_back(focused);
            if (i + 1 == dialog.fieldCount()) {
                // The last field is still empty: OK is off and Return does nothing.
                QTest::keyClick(focused, Qt::Key_Return);
                returnIgnoredWhileOff = dialog.isVisible();
            }
            // The keys go to whichever widget has the focus, not to field i, so a wrong Tab order
            // ends up in focusOrder and fails the comparison below.
            QTest::keyClicks(focused, QStringLiteral("abc123"));
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        focusOrder.push_back(dialog.focusWidget());
        // Return is pressed in the first field, not on OK, to show that it works from anywhere in
        // the filled window.
        QTest::keyClick(dialog.field(0), Qt::Key_Return);
    });
    script.start();
    EXPECT_EQ(open(), expected);
    // If the script did not run to its end the list is short, and this stops the test before the
    // loop indexes past it.
    ASSERT_EQ(focusOrder.size(), dialog.fieldCount() + 1);
    for (size_t i = 0; i < dialog.fieldCount(); ++i)
        EXPECT_EQ(focusOrder[i], dialog.field(i)) << i;
    EXPECT_EQ(focusOrder.back(), dialog.okButton());
    EXPECT_TRUE(returnIgnoredWhileOff);
}

TEST(PinDialogKeys, ChangeTabOrderAndReturn)
{
    auto &dialog = ChangeUserPinController::getChangeController();
    // Old and new alike: Return runs OK and its check alert, which the
    // script dismisses and then closes the window.
    UiScript closer;
    // All three fields get "abc123", so OK raises the alert about equal PINs. This second script
    // handles it, since CheckTabAndReturn only presses the keys.
    closer.when(AlertShown(), DismissAlert()).when([] { return !VisibleAlert(); }, [] { FrmCloseWindow(1); });
    closer.start();
    char oldPin[31] = {};
    char newPin[31] = {};
    CheckTabAndReturn(dialog, [&] { return FrmChangeUPin(1, 1033, nullptr, nullptr, oldPin, newPin); }, 0);
}

TEST(PinDialogKeys, SetPinTabOrderAndReturn)
{
    auto &dialog = SetPinController::getSetPinController();
    char pin[31] = {};
    // The same "abc123" in both fields passes the checks here, so Return completes the window and
    // the PIN arrives in the buffer.
    CheckTabAndReturn(dialog, [&] { return FrmSetPin(1, 1033, pin); }, 0);
    EXPECT_STREQ(pin, "abc123");
}

} // namespace

namespace {

// Escape and the title bar's close act as Cancel in the PIN windows; the
// press-the-button window ignores both and waits for FrmCloseWindow.
TEST(WindowClose, EscapeAndCloseCancelPinWindowsOnly)
{
    auto &verify = VerifyPinController::getVerifyPinController();
    UiScript escape;
    escape.when(Shown(&verify), [&] { QTest::keyClick(verify.field(0), Qt::Key_Escape); });
    escape.start();
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, 1033, nullptr, nullptr, pin, sizeof pin), FRM_RESULT_CANCEL);

    auto &change = ChangeUserPinController::getChangeController();
    UiScript closeChange;
    // close() stands for the title bar's button and must give the same result as Cancel.
    closeChange.when(Shown(&change), [&] { change.close(); });
    closeChange.start();
    char oldPin[31] = {};
    char newPin[31] = {};
    EXPECT_EQ(FrmChangeUPin(1, 1033, nullptr, nullptr, oldPin, newPin), FRM_RESULT_CANCEL);

    auto &press = PressConfirmController::getPressController();
    bool stayed = false;
    UiScript closePress;
    closePress.when(Shown(&press), [&] {
        press.close();
        QTest::keyClick(&press, Qt::Key_Escape);
        // Noted before FrmCloseWindow, because the window is gone in either case by the time
        // FrmPressConfirm returns.
        stayed = press.isVisible();
        FrmCloseWindow(1);
    });
    closePress.start();
    EXPECT_EQ(FrmPressConfirm("ignored", 1, 1033), 0);
    EXPECT_TRUE(stayed);
}

} // namespace
