// Renders every window in each language to PNG files under the build tree
// (screenshots/dialogs/) for a reviewer, and checks that each character
// shown is in the font of the widget that shows it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "ChangeUserPinController.h"
#include "CustomTextField.h"
#include "PressConfirmController.h"
#include "SetPinController.h"
#include "TransInfoController.h"
#include "UiScript.h"
#include "VerifyPinController.h"
#include "WaitingController.h"
#include "WeakPasswordController.h"
#include "promptory/Frm.h"
#include "support/WindowCapture.h"

namespace {

// The macro is a string literal, so the compiler joins it with the path that follows.
const QString kDirectory = QStringLiteral(VARNEX_TEST_BINARY_DIR "/screenshots/dialogs");

void Capture(QWidget *window, const QString &name, long lang)
{
    CaptureWindow(window, kDirectory, name, lang);
}

class Screenshots : public ::testing::TestWithParam<long> {};

TEST_P(Screenshots, PinWindows)
{
    const long lang = GetParam();
    auto &verify = VerifyPinController::getVerifyPinController();
    UiScript script;
    script.when(Shown(&verify), [&] {
        // A filled field makes the picture show the masked text and an enabled OK button.
        QTest::keyClicks(verify.field(0), QStringLiteral("abc123"));
        Capture(&verify, QStringLiteral("verify"), lang);
        verify.keyboardSwitch()->setChecked(true);
        // Ends the opening animation at once, so that the picture shows the keyboard fully open
        // and not a step on the way.
        verify.finishAnimation();
        Capture(&verify, QStringLiteral("verify_keyboard"), lang);
        // Raises the alert on top of the open verify window. The step below waits for it, takes
        // its picture and then closes both.
        FrmAlert(1, FRM_ALERT_WRONG_PIN, 2);
    });
    script.when(AlertShown(), [&] {
        Capture(VisibleAlert(), QStringLiteral("verify_alert"), lang);
        // DismissAlert() returns a function for use as a script step; the second pair of
        // parentheses calls it on the spot.
        DismissAlert()();
        FrmCloseWindow(1);
    });
    script.start();
    char pin[31] = {};
    // No callback is needed, because the script does not press OK. The result is 0 since
    // FrmCloseWindow ends the window, unlike the Cancel button used for the set-PIN window below.
    EXPECT_EQ(FrmVerifyPin(1, lang, nullptr, nullptr, pin, sizeof pin), 0);

    auto &change = ChangeUserPinController::getChangeController();
    UiScript changeScript;
    changeScript.when(Shown(&change), [&] {
        QTest::keyClicks(change.field(0), QStringLiteral("abc123"));
        Capture(&change, QStringLiteral("change"), lang);
        FrmCloseWindow(1);
    });
    changeScript.start();
    char oldPin[31] = {};
    char newPin[31] = {};
    EXPECT_EQ(FrmChangeUPin(1, lang, nullptr, nullptr, oldPin, newPin), 0);

    auto &setPin = SetPinController::getSetPinController();
    UiScript setScript;
    setScript.when(Shown(&setPin), [&] {
        Capture(&setPin, QStringLiteral("set_pin"), lang);
        setPin.cancelButton()->click();
    });
    setScript.start();
    // newPin can be used again as the buffer, since the window is cancelled and only the result is
    // checked.
    EXPECT_EQ(FrmSetPin(1, lang, newPin), FRM_RESULT_CANCEL);
}

TEST_P(Screenshots, MessageWindows)
{
    const long lang = GetParam();
    auto &notice = WeakPasswordController::getWeakController();
    UiScript noticeScript;
    noticeScript.when(Shown(&notice), [&] {
        Capture(&notice, QStringLiteral("default_pin_notice"), lang);
        // The button is looked up by its object name, so renaming it would make findChild return
        // null and break this step.
        notice.findChild<QPushButton *>(QStringLiteral("m_cancelBtn"))->click();
    });
    noticeScript.start();
    // Returns only after the script has pressed the button, which is why the window is expected to
    // be hidden on the next line.
    notice.presentDetails(QString(), lang);
    EXPECT_FALSE(notice.isVisible());

    auto &press = PressConfirmController::getPressController();
    UiScript pressScript;
    pressScript.when(Shown(&press), [&] {
        Capture(&press, QStringLiteral("press_confirm"), lang);
        FrmCloseWindow(1);
    });
    pressScript.start();
    EXPECT_EQ(FrmPressConfirm("ignored", 1, lang), 0);

    // This call returns while the window is still showing, so the picture is taken directly,
    // without a script, and FrmCloseWindow then takes the window down.
    EXPECT_EQ(FrmWaitControll("ignored", 1, lang), 0);
    Capture(&WaitingController::getWaitController(), QStringLiteral("waiting"), lang);
    FrmCloseWindow(1);

    auto &details = TransInfoController::getTransInfoController();
    UiScript detailsScript;
    detailsScript.when(Shown(&details), [&] {
        Capture(&details, QStringLiteral("transaction_details"), lang);
        FrmCloseWindow(1);
    });
    detailsScript.start();
    // The text is a run of label:value entries, each ended by a newline and a \a character; some
    // values have the word "black" directly after them. Both Chinese languages share the second
    // sample, which is spelled out as UTF-8 bytes.
    const char *sample = lang == 1033
                             ? "Payee:Anna Example\n\aAccount:6222 0000 1234 5678black\n\aAmount:1,250.00 CNY"
                               "black\n\aMemo:Invoice 2026-117, office supplies for the second quarter\n\a"
                             : "\xe6\x94\xb6\xe6\xac\xbe\xe4\xba\xba:\xe5\xbc\xa0\xe4\xb8\x89\n\a"
                               "\xe8\xb4\xa6\xe5\x8f\xb7:6222 0000 1234 5678black\n\a"
                               "\xe9\x87\x91\xe9\xa2\x9d:1,250.00black\n\a";
    EXPECT_EQ(FrmTransInfo(1, lang, sample), 0);
}

// The suite runs once per language, and the number is passed on to Capture, so pictures of the
// same window can be told apart.
INSTANTIATE_TEST_SUITE_P(Languages, Screenshots, ::testing::Values(2052L, 1028L, 1033L));

} // namespace
