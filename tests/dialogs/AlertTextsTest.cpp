// The alerts that callers ask for, in each language, and what dismissing
// them does; texts from language files are filled in, never used as formats.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <string>

#include "ChangeUserPinController.h"
#include "CustomTextField.h"
#include "PressConfirmController.h"
#include "SetPinController.h"
#include "UiScript.h"
#include "VerifyPinController.h"
#include "WaitingController.h"
#include "WindowResources.h"
#include "multilang/WindowTextFormat.h"
#include "multilang/WindowTexts.h"
#include "promptory/Frm.h"

namespace {

// Opens the PIN dialogs through the Frm calls, raises alerts in them and checks the alert's text
// and how the dialog ends. Each test queues its steps in a UiScript before the Frm call, because a
// PIN dialog's call returns only once the dialog is over; the steps type, click, dismiss the alert
// and note what they see. The alert usually comes from the callback that the OK button triggers,
// with its flag and tries handed over in an AlertRequest. Expected builds the reference text with
// the same lookup and formatting functions, so most tests compare texts without spelling them out.
QString Expected(long lang, unsigned long id, std::initializer_list<long> values)
{
    return QString::fromStdString(
        kelvo::FormatWindowText(kelvo::LookupWindowText(WindowResources::Directory(), lang, id), values));
}

struct AlertRequest {
    int flag;
    int tries;
};

// Runs while the Frm call is still in progress, so the alert appears over the open dialog. The
// request is a local of the test and outlives that call.
int AlertFromCallback(void *args, char *, unsigned long)
{
    const auto *request = static_cast<AlertRequest *>(args);
    FrmAlert(1, request->flag, request->tries);
    return 0;
}

int AlertFromChangeCallback(void *args, char *, char *)
{
    const auto *request = static_cast<AlertRequest *>(args);
    FrmAlert(1, request->flag, request->tries);
    return 0;
}

class Alerts : public ::testing::TestWithParam<long> {};

TEST_P(Alerts, VerifyLockedAlertClosesWithResultZero)
{
    const long lang = GetParam();
    auto &dialog = VerifyPinController::getVerifyPinController();
    QString shown;
    UiScript script;
    script.when(Shown(&dialog), [&] {
        QTest::keyClicks(dialog.field(0), QStringLiteral("abc123"));
        dialog.okButton()->click();
    });
    script.when(AlertShown(), DismissAlert(&shown));
    script.start();
    AlertRequest request{FRM_ALERT_PIN_LOCKED, 0};
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, lang, AlertFromCallback, &request, pin, sizeof pin), FRM_RESULT_OK);
    // The request carries 0 tries, yet the text must show 6, so the number in the locked text does
    // not come from the caller's tries.
    EXPECT_EQ(shown, Expected(lang, kelvo::kTextPinFrozen, {6}));
    // Catches a text without its number, which the comparison above would miss if both sides
    // lacked it.
    EXPECT_TRUE(shown.contains(QLatin1Char('6')));
}

TEST_P(Alerts, VerifyWrongPinAlertKeepsTheDialog)
{
    const long lang = GetParam();
    auto &dialog = VerifyPinController::getVerifyPinController();
    QString shown;
    size_t keptLength = 0;
    UiScript script;
    script.when(Shown(&dialog), [&] {
        QTest::keyClicks(dialog.field(0), QStringLiteral("abc123"));
        dialog.okButton()->click();
    });
    // No alert is visible before the first one appears either, so the second condition means
    // "dismissed" only because it is queued after the dismissal.
    script.when(AlertShown(), DismissAlert(&shown)).when([] { return !VisibleAlert(); }, [&] {
        // Six characters of "abc123" must survive the alert. The length is read here because the
        // next click ends the dialog.
        keptLength = dialog.cache(0).size();
        EXPECT_TRUE(dialog.isVisible());
        dialog.cancelButton()->click();
    });
    script.start();
    AlertRequest request{FRM_ALERT_WRONG_PIN, 3};
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, lang, AlertFromCallback, &request, pin, sizeof pin), FRM_RESULT_CANCEL);
    EXPECT_EQ(shown, Expected(lang, kelvo::kTextWrongPin, {3}));
    EXPECT_EQ(keptLength, 6u);
}

// Fields 1 and 2 get the same text, so the two entries agree when OK is clicked.
void TypeChange(ChangeUserPinController &dialog)
{
    QTest::keyClicks(dialog.field(0), QStringLiteral("abc123"));
    QTest::keyClicks(dialog.field(1), QStringLiteral("xyz789"));
    QTest::keyClicks(dialog.field(2), QStringLiteral("xyz789"));
    dialog.okButton()->click();
}

TEST_P(Alerts, ChangeLockedAlertClosesWithResultZero)
{
    const long lang = GetParam();
    auto &dialog = ChangeUserPinController::getChangeController();
    QString shown;
    UiScript script;
    script.when(Shown(&dialog), [&] { TypeChange(dialog); }).when(AlertShown(), DismissAlert(&shown));
    script.start();
    AlertRequest request{FRM_ALERT_PIN_LOCKED, 0};
    char oldPin[31] = {};
    char newPin[31] = {};
    EXPECT_EQ(FrmChangeUPin(1, lang, AlertFromChangeCallback, &request, oldPin, newPin), FRM_RESULT_OK);
    EXPECT_EQ(shown, Expected(lang, kelvo::kTextChangePinFrozen, {6}));
    // The space before the digit makes sure that the number stands apart in the text.
    EXPECT_TRUE(shown.contains(QLatin1String(" 6")));
}

TEST_P(Alerts, ChangeWrongPinAlertEmptiesEveryField)
{
    const long lang = GetParam();
    auto &dialog = ChangeUserPinController::getChangeController();
    QString shown;
    bool empty = false;
    UiScript script;
    script.when(Shown(&dialog), [&] { TypeChange(dialog); });
    script.when(AlertShown(), DismissAlert(&shown)).when([] { return !VisibleAlert(); }, [&] {
        // Everything is sampled in one step, before the close below ends the dialog. The flag
        // starts as false, so a step that never runs fails the test.
        empty = dialog.cache(0).empty() && dialog.cache(1).empty() && dialog.cache(2).empty() &&
                !dialog.okButton()->isEnabled() && dialog.isVisible();
        FrmCloseWindow(1);
    });
    script.start();
    AlertRequest request{FRM_ALERT_WRONG_PIN, 2};
    char oldPin[31] = {};
    char newPin[31] = {};
    // A dialog ended by FrmCloseWindow reports OK, whereas the Cancel button in the verify test
    // reports CANCEL.
    EXPECT_EQ(FrmChangeUPin(1, lang, AlertFromChangeCallback, &request, oldPin, newPin), FRM_RESULT_OK);
    EXPECT_EQ(shown, Expected(lang, kelvo::kTextChangeWrongPin, {2}));
    EXPECT_TRUE(empty);
}

TEST_P(Alerts, PressAndWaitShowTheirOwnTextsOnly)
{
    const long lang = GetParam();
    const QString secret = QStringLiteral("caller-text-42");
    auto &press = PressConfirmController::getPressController();
    QStringList pressTexts;
    UiScript script;
    // FrmPressConfirm does not return until its window is closed, so the labels and the title have
    // to be collected from inside the script.
    script.when(Shown(&press), [&] {
        for (QLabel *label : press.findChildren<QLabel *>())
            pressTexts << label->text();
        pressTexts << press.windowTitle();
        FrmCloseWindow(1);
    });
    script.start();
    EXPECT_EQ(FrmPressConfirm(secret.toUtf8().constData(), 1, lang), FRM_RESULT_OK);
    EXPECT_TRUE(pressTexts.contains(Expected(lang, kelvo::kTextPressOnToken, {})));
    // On the list, contains looks for a whole label. Joining the texts first turns it into a
    // substring search, which also finds the secret inside a longer label.
    EXPECT_FALSE(pressTexts.join(QLatin1Char('|')).contains(secret));

    auto &wait = WaitingController::getWaitController();
    // Unlike the press window, this call returns with the window still showing, so its labels are
    // read directly and FrmCloseWindow has to hide it afterwards.
    EXPECT_EQ(FrmWaitControll(secret.toUtf8().constData(), 1, lang), FRM_RESULT_OK);
    EXPECT_TRUE(wait.isVisible());
    QStringList waitTexts;
    for (QLabel *label : wait.findChildren<QLabel *>())
        waitTexts << label->text();
    EXPECT_TRUE(waitTexts.contains(Expected(lang, kelvo::kTextInOperation, {})));
    EXPECT_FALSE(waitTexts.join(QLatin1Char('|')).contains(secret));
    EXPECT_EQ(FrmCloseWindow(1), 0);
    EXPECT_FALSE(wait.isVisible());
}

// Each of the five tests runs once per language id, which makes 15 cases.
INSTANTIATE_TEST_SUITE_P(Languages, Alerts, ::testing::Values(2052L, 1028L, 1033L));

class InitChangeAlerts : public ::testing::TestWithParam<int> {};

TEST_P(InitChangeAlerts, FixedTextAndItsEnding)
{
    const int flag = GetParam();
    auto &dialog = SetPinController::getSetPinController();
    QString shown;
    bool emptyAndOpen = false;
    UiScript script;
    script.when(Shown(&dialog), [&] {
        QTest::keyClicks(dialog.field(0), QStringLiteral("abc"));
        // The alert is raised straight from the step, since this dialog is opened with null
        // callbacks. The 4 must not show up in the fixed text.
        FrmAlert(1, flag, 4);
    });
    script.when(AlertShown(), DismissAlert(&shown));
    // Only the wrong-PIN flag leaves the dialog open, so only then is a closing step needed. With
    // the locked flag the alert's dismissal ends the dialog.
    if (flag == FRM_ALERT_WRONG_PIN) {
        script.when([] { return !VisibleAlert(); }, [&] {
            emptyAndOpen = dialog.cache(0).empty() && dialog.isVisible();
            FrmCloseWindow(1);
        });
    }
    script.start();
    char oldPin[31] = {};
    char newPin[31] = {};
    const int result = FrmInitChangeUPin(1, 2052, nullptr, nullptr, oldPin, newPin);
    EXPECT_EQ(shown, QStringLiteral("Initialize Failed!"));
    if (flag == FRM_ALERT_PIN_LOCKED) {
        // The locked flag gives CANCEL here, while the verify and change dialogs give OK for it.
        EXPECT_EQ(result, FRM_RESULT_CANCEL);
    } else {
        EXPECT_EQ(result, FRM_RESULT_OK);
        EXPECT_TRUE(emptyAndOpen);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, InitChangeAlerts, ::testing::Values(FRM_ALERT_PIN_LOCKED, FRM_ALERT_WRONG_PIN));

// A language file's "%s" and "%n" are shown as they stand.
TEST(LanguageFileText, PrintfConversionsShowLiterally)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file name carries the language id, 1033, that is passed to FrmVerifyPin below.
    QFile file(dir.filePath(QStringLiteral("qxcsp_1033.lng")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Of the four conversions only %d takes the request's 3, so the alert reads "left %s %n 3 %x".
    file.write("[settings]\nCodePage=1033\nLanguage=English\n[strings]\n20003=left %s %n %d %x\n");
    file.close();
    // The directory is shared by the whole process and the temporary one is deleted with dir, so
    // the old value is put back before the test ends. The ASSERT lines come before the switch, so
    // an early exit leaves it unchanged.
    const std::string saved = WindowResources::Directory();
    WindowResources::SetDirectory(dir.path().toStdString());

    auto &dialog = VerifyPinController::getVerifyPinController();
    QString shown;
    UiScript script;
    script.when(Shown(&dialog), [&] {
        QTest::keyClicks(dialog.field(0), QStringLiteral("abc123"));
        dialog.okButton()->click();
    });
    script.when(AlertShown(), DismissAlert(&shown)).when([] { return !VisibleAlert(); }, [] { FrmCloseWindow(1); });
    script.start();
    AlertRequest request{FRM_ALERT_WRONG_PIN, 3};
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, 1033, AlertFromCallback, &request, pin, sizeof pin), FRM_RESULT_OK);
    WindowResources::SetDirectory(saved);
    // The text is spelled out because Expected uses the same formatter and would repeat any
    // mistake it made.
    EXPECT_EQ(shown, QStringLiteral("left %s %n 3 %x"));
}

} // namespace
