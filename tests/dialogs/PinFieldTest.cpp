// The verify window's PIN field: what typing, clicking and pasting leave in
// the field, in the PIN cache and on the OK button, and what OK hands over.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <string>

#include "CustomCursorButton.h"
#include "CustomTextField.h"
#include "SoftKeyboardViewController.h"
#include "VerifyPinController.h"

namespace {

// Uses the cache's size and does not look for a terminator.
std::string CacheText(const PinCache &cache)
{
    return std::string(cache.data(), cache.size());
}

// Opens the verify window around each test with a recording callback. The controller is one object
// shared by the tests, so closing it in TearDown has to leave it empty for the next one.
class VerifyField : public ::testing::Test {
protected:
    void SetUp() override
    {
        dialog.callBack(&VerifyField::Record, this, buffer, sizeof buffer);
        // The fill pattern shows later which bytes OK has written. It comes after callBack, so it
        // holds whatever that call does with the buffer.
        std::memset(buffer, 0x5A, sizeof buffer);
        dialog.show();
        field()->setFocus();
    }
    void TearDown() override { dialog.closeWindow(); }

    CustomTextField *field() { return dialog.field(0); }
    std::string cache() { return CacheText(dialog.cache(0)); }

    // Static because the window takes a plain function pointer; the fixture comes back through the
    // first argument. The PIN is copied by its length, not up to a terminator.
    static int Record(void *self, char *pin, unsigned long length)
    {
        auto *test = static_cast<VerifyField *>(self);
        test->calls++;
        test->received = std::string(pin, length);
        return 0;
    }

    VerifyPinController &dialog = VerifyPinController::getVerifyPinController();
    char buffer[31];
    int calls = 0;
    std::string received;
};

struct TypedCase {
    const char *typed;
    const char *cache;
    bool okEnabled;
};

class VerifyFieldTyping : public VerifyField, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(VerifyFieldTyping, FieldMirrorsCacheAndOkFollowsLength)
{
    const TypedCase &c = GetParam();
    QTest::keyClicks(field(), QString::fromLatin1(c.typed));
    EXPECT_EQ(cache(), c.cache);
    // The field shows one character per cached one, so the lengths must agree even though the
    // contents differ.
    EXPECT_EQ(field()->text().size(), static_cast<qsizetype>(std::strlen(c.cache)));
    EXPECT_EQ(dialog.okButton()->isEnabled(), c.okEnabled);
    // The widget never holds the PIN itself.
    EXPECT_FALSE(field()->text().contains(QLatin1Char('a')));
}

// Five characters leave OK off and six turn it on. Of the 13 letters typed in the third case only
// 12 are kept. The "#", the space and the "-" are dropped without stopping the characters after
// them. Each case has an "a", which gives the check for a visible "a" something to find.
INSTANTIATE_TEST_SUITE_P(Sequences, VerifyFieldTyping,
                         ::testing::Values(TypedCase{"abc12", "abc12", false}, TypedCase{"abc123", "abc123", true},
                                           TypedCase{"abcdefghijklm", "abcdefghijkl", true},
                                           TypedCase{"ab#", "ab", false}, TypedCase{"a b-", "ab", false}));

TEST_F(VerifyField, ShiftUpperCasesTypedLetters)
{
    // Shift works on letters as they are typed. Switching it off does not change those already
    // cached, hence "AB1c".
    dialog.keyboard()->setShift(true);
    QTest::keyClicks(field(), QStringLiteral("ab1"));
    dialog.keyboard()->setShift(false);
    QTest::keyClicks(field(), QStringLiteral("c"));
    EXPECT_EQ(cache(), "AB1c");
}

TEST_F(VerifyField, OnScreenKeysCountOnlyWithTheSwitchOn)
{
    dialog.keyboard()->digitButton(3)->click();
    EXPECT_EQ(cache(), "");
    dialog.keyboardSwitch()->setChecked(true);
    dialog.finishAnimation();
    // The digit keys are shuffled, so the key's own label is read instead of assuming a 3. It is
    // read only after the keyboard has opened, so that it is the label in force at the click.
    const std::string digit = dialog.keyboard()->digitButton(3)->text().toStdString();
    dialog.keyboard()->digitButton(3)->click();
    dialog.keyboard()->button("DollarSign")->click(); // not in the PIN alphabet
    EXPECT_EQ(cache(), digit);
    dialog.keyboard()->button("Backspace")->click();
    EXPECT_EQ(cache(), "");
}

TEST_F(VerifyField, PasteIsRefusedAndInputMethodCommitsAddEachCharacter)
{
    // The clipboard holds a PIN that would be accepted if typed, so an empty cache means the paste
    // was refused and not filtered.
    QGuiApplication::clipboard()->setText(QStringLiteral("abc123"));
    QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(field(), Qt::Key_Insert, Qt::ShiftModifier);
    QTest::mouseClick(field(), Qt::MiddleButton);
    EXPECT_EQ(cache(), "");

    // An input method can deliver several characters in one event, without key presses. Each one
    // must reach the cache, or the field and the cache would get out of step.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("a1"));
    QCoreApplication::sendEvent(field(), &commit);
    EXPECT_EQ(cache(), "a1");
    EXPECT_EQ(field()->text().size(), 2);
}

TEST_F(VerifyField, CaretStaysAtTheEnd)
{
    QTest::keyClicks(field(), QStringLiteral("abc"));
    QTest::keyClick(field(), Qt::Key_Left);
    QTest::keyClick(field(), Qt::Key_Home);
    QTest::keyClick(field(), Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(field()->cursorPosition(), 3);
    EXPECT_FALSE(field()->hasSelectedText());
    // A click two pixels from the left edge would normally put the caret at the start, and a
    // double click would select the text. Neither may happen, as the cache is edited only at its
    // end.
    QTest::mouseClick(field(), Qt::LeftButton, {}, QPoint(2, field()->height() / 2));
    QTest::mouseDClick(field(), Qt::LeftButton);
    EXPECT_EQ(field()->cursorPosition(), 3);
    EXPECT_FALSE(field()->hasSelectedText());
    field()->setCursorPosition(0);
    EXPECT_EQ(field()->cursorPosition(), 3);
    // Starting from "abc", the "d" gives "abcd" and two Backspaces leave "ab", so both kinds of
    // edit act on the end.
    QTest::keyClicks(field(), QStringLiteral("d"));
    QTest::keyClick(field(), Qt::Key_Backspace);
    QTest::keyClick(field(), Qt::Key_Backspace);
    EXPECT_EQ(cache(), "ab");
}

TEST_F(VerifyField, OkCopiesExactlyTheTypedBytes)
{
    QTest::keyClicks(field(), QStringLiteral("abc123"));
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, "abc123");
    // OK adds no terminator: the byte after the six characters still has the fill value. The
    // comparison therefore gives the length explicitly.
    EXPECT_EQ(std::string(buffer, 6), "abc123");
    EXPECT_EQ(buffer[6], 0x5A);
    // OK waits for the callback's answer.
    EXPECT_FALSE(dialog.okButton()->isEnabled());
}

TEST_F(VerifyField, ReturnActsAsOkOnlyWhenEnabled)
{
    QTest::keyClicks(field(), QStringLiteral("abc12"));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(calls, 0);
    // The cache kept its five characters through the ignored Return, so one more makes six and the
    // next Return counts.
    QTest::keyClicks(field(), QStringLiteral("3"));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, "abc123");
}

} // namespace
