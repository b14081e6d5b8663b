// The keyboard panel of the PIN windows: folding out and in, the screen's
// edge, and a new order each time it shows.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QScreen>

#include "CustomCursorButton.h"
#include "RandomSource.h"
#include "SoftKeyboardViewController.h"
#include "UiScript.h"
#include "VerifyPinController.h"
#include "promptory/Frm.h"

namespace {

// Works on the shared dialog without a modal run: it is shown directly, and TearDown has to fold
// it in again so that each test starts from the same height.
class KeyboardPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        dialog.show();
        baseHeight = dialog.height();
    }
    void TearDown() override
    {
        dialog.closeWindow();
        dialog.closeSafeKB();
        // The source is global, so a constant left in place by a test would fix the key order for
        // later ones.
        KeyboardRandomSource() = SystemRandom32;
    }
    void toggle(bool on)
    {
        dialog.keyboardSwitch()->setChecked(on);
        // Jumps to the animation's end, so the geometry can be checked at once without waiting.
        dialog.finishAnimation();
    }

    VerifyPinController &dialog = VerifyPinController::getVerifyPinController();
    int baseHeight = 0;
};

TEST_F(KeyboardPanel, GrowsDownwardsWithTheTopEdgeFixed)
{
    dialog.move(100, 50);
    const QRect before = dialog.geometry();
    toggle(true);
    EXPECT_TRUE(dialog.keyboardShown());
    EXPECT_EQ(dialog.geometry().top(), before.top());
    EXPECT_EQ(dialog.height(), before.height() + ExpandableViewController::kKeyboardHeight);
    EXPECT_TRUE(dialog.keyboard()->isVisible());
    // Measured inside the dialog: the panel starts exactly where the folded dialog ended.
    EXPECT_EQ(dialog.keyboard()->geometry().top(), before.height());
    toggle(false);
    EXPECT_EQ(dialog.geometry(), before);
    EXPECT_FALSE(dialog.keyboard()->isVisible());
}

TEST_F(KeyboardPanel, MovesUpFirstNearTheScreensBottom)
{
    const QRect screen = dialog.screen()->availableGeometry();
    // Leaves only about ten pixels below the folded dialog, so the panel fits only if the dialog
    // moves up. It must then end exactly at the screen's edge, not higher than needed.
    dialog.move(100, screen.bottom() - baseHeight - 10);
    toggle(true);
    EXPECT_EQ(dialog.height(), baseHeight + ExpandableViewController::kKeyboardHeight);
    EXPECT_LE(dialog.geometry().bottom(), screen.bottom());
    EXPECT_EQ(dialog.geometry().bottom(), screen.bottom());
}

TEST_F(KeyboardPanel, QuickChangesFinishTheRunningAnimation)
{
    const QRect before = dialog.geometry();
    dialog.keyboardSwitch()->setChecked(true);
    EXPECT_TRUE(dialog.animating());
    // Comes while the first animation still runs. The dialog must return to its original geometry,
    // not to one taken halfway through.
    dialog.keyboardSwitch()->setChecked(false);
    dialog.finishAnimation();
    EXPECT_FALSE(dialog.keyboardShown());
    EXPECT_EQ(dialog.geometry(), before);
}

TEST_F(KeyboardPanel, EveryShowingDrawsANewOrder)
{
    // A constant source makes the order predictable. The second constant gives another order,
    // which shows that folding out again draws anew instead of reusing the old keys.
    KeyboardRandomSource() = [] { return 0u; };
    toggle(true);
    EXPECT_EQ(dialog.keyboard()->numberKeys().join(QString()), QStringLiteral("0123456789"));
    toggle(false);
    KeyboardRandomSource() = [] { return 1u; };
    toggle(true);
    EXPECT_EQ(dialog.keyboard()->numberKeys().join(QString()), QStringLiteral("1234567890"));
}

TEST(KeyboardPanelRuns, AReopenedDialogStartsFoldedIn)
{
    auto &dialog = VerifyPinController::getVerifyPinController();
    int foldedHeight = 0;
    bool startedFolded = false;
    UiScript first;
    first.when(Shown(&dialog), [&] {
        foldedHeight = dialog.height();
        dialog.keyboardSwitch()->setChecked(true);
        dialog.finishAnimation();
        // Cancels with the panel still out; the second run compares its height with the folded one
        // measured here.
        dialog.cancelButton()->click();
    });
    first.start();
    char pin[31] = {};
    EXPECT_EQ(FrmVerifyPin(1, 1033, nullptr, nullptr, pin, sizeof pin), FRM_RESULT_CANCEL);

    UiScript second;
    second.when(Shown(&dialog), [&] {
        startedFolded = !dialog.keyboardShown() && !dialog.keyboardSwitch()->isChecked() &&
                        dialog.height() == foldedHeight && !dialog.keyboard()->isVisible();
        FrmCloseWindow(1);
    });
    second.start();
    EXPECT_EQ(FrmVerifyPin(1, 1033, nullptr, nullptr, pin, sizeof pin), FRM_RESULT_OK);
    EXPECT_TRUE(startedFolded);
}

} // namespace
