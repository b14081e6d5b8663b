// The on-screen keyboard: shuffled digit and letter keys that type what they
// show, fixed punctuation, CapsLk, Random and the count notification.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>

#include "CustomCursorButton.h"
#include "PassValueDelegate.h"
#include "RandomSource.h"
#include "SoftKeyboardViewController.h"

namespace {

// Stands in for the PIN field. Backspace is only counted and does not shorten typed, so tests can
// check the two separately.
class Recorder : public PassValueDelegate {
public:
    void passValue(const QString &character) override { typed += character; }
    void backspaceLastInput() override { ++deletes; }
    QString typed;
    int deletes = 0;
};

// Joins the labels in key position order, so the result shows the current shuffle.
QString Titles(const SoftKeyboardViewController &keys, bool letters)
{
    QString titles;
    for (int k = 0; k < (letters ? 26 : 10); ++k)
        titles += (letters ? keys.letterButton(k) : keys.digitButton(k))->text();
    return titles;
}

// Two texts with the same characters become equal once sorted, which turns a comparison into a
// check for a permutation.
QString Sorted(QString text)
{
    std::sort(text.begin(), text.end());
    return text;
}

class SoftKeyboard : public ::testing::Test {
protected:
    // The random source is shared by the whole process, so a fixed one set in a test has to be
    // replaced before the next test runs.
    void TearDown() override { KeyboardRandomSource() = SystemRandom32; }
    SoftKeyboardViewController keys;
    Recorder recorder;
};

TEST_F(SoftKeyboard, EveryShuffleIsAPermutationShownOnTheKeys)
{
    // Repeated because one shuffle could come out right by chance. A lost or doubled character
    // would change the sorted text, and the last check ties the labels to numberKeys.
    for (int i = 0; i < 50; ++i) {
        keys.genRandomkeyboard();
        EXPECT_EQ(Sorted(Titles(keys, false)), QStringLiteral("0123456789"));
        EXPECT_EQ(Sorted(Titles(keys, true)), QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
        EXPECT_EQ(Titles(keys, false), keys.numberKeys().join(QString()));
    }
}

TEST_F(SoftKeyboard, OrdersFollowTheRandomSource)
{
    // The keyboard already exists when the source is replaced, so a new shuffle is needed before
    // the fixed numbers show.
    KeyboardRandomSource() = [] { return 0u; };
    keys.genRandomkeyboard();
    EXPECT_EQ(Titles(keys, false), QStringLiteral("0123456789"));
    // The expected order is that of taking entry 1 of the keys still left each time: 1, then 2, up
    // to 9, with 0 left for last. The letters rotate in the same way.
    KeyboardRandomSource() = [] { return 1u; };
    keys.button("Random")->click();
    EXPECT_EQ(Titles(keys, false), QStringLiteral("1234567890"));
    EXPECT_EQ(Titles(keys, true), QStringLiteral("bcdefghijklmnopqrstuvwxyza"));
}

TEST_F(SoftKeyboard, KeysTypeWhatTheyShow)
{
    keys.setDelegate(&recorder);
    QString shown;
    for (int k = 0; k < 10; ++k) {
        // The label is noted before the click, so a key that changed its label on being pressed
        // would be caught.
        shown += keys.digitButton(k)->text();
        keys.digitButton(k)->click();
    }
    keys.letterButton(4)->click();
    keys.button("Tilde")->click();
    keys.button("DollarSign")->click();
    EXPECT_EQ(recorder.typed, shown + keys.letterButton(4)->text() + QStringLiteral("~$"));
}

// What a key shows: its text without the mnemonic markers ("&&" is "&").
QString ShownLabel(const QString &text)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            // A marker is skipped and the character after it is taken as it is, so "&&" shows "&"
            // and "&a" shows "a". A marker at the very end shows nothing.
            if (++i == text.size())
                break;
        }
        shown += text[i];
    }
    return shown;
}

TEST_F(SoftKeyboard, EveryCharacterKeyTypesTheLabelItShows)
{
    keys.setDelegate(&recorder);
    const QStringList actions = {"Backspace", "CapsLk", "Random"};
    for (bool shift : {false, true}) {
        // CapsLk toggles, so it is pressed only when the state differs from the one wanted.
        if (keys.getShift() != shift)
            keys.button("CapsLk")->click();
        int characterKeys = 0;
        for (CustomCursorButton *key : keys.findChildren<CustomCursorButton *>()) {
            // The first four characters of the object name are a prefix and are cut off before the
            // comparison. The three action keys type nothing and are left out.
            if (actions.contains(key->objectName().mid(4)))
                continue;
            ++characterKeys;
            recorder.typed.clear();
            key->click();
            const QString label = ShownLabel(key->text());
            EXPECT_EQ(label.size(), 1) << key->objectName().toStdString() << " shows \"" << label.toStdString() << "\"";
            EXPECT_EQ(recorder.typed, label) << key->objectName().toStdString();
        }
        // 26 letters and 10 digits leave 32 punctuation keys. The fixed count also keeps the loop
        // from passing because it found no keys.
        EXPECT_EQ(characterKeys, 68);
    }
}

TEST_F(SoftKeyboard, CapsLockChangesCaseInPlaceAndRandomKeepsIt)
{
    keys.setDelegate(&recorder);
    // Taken before CapsLk is pressed, because the test is that the same order returns in upper
    // case and then again in lower case.
    const QString lower = Titles(keys, true);
    const QString digits = Titles(keys, false);
    keys.button("CapsLk")->click();
    EXPECT_TRUE(keys.getShift());
    EXPECT_EQ(Titles(keys, true), lower.toUpper());
    EXPECT_EQ(Titles(keys, false), digits);
    keys.letterButton(0)->click();
    keys.button("Caret")->click();
    EXPECT_EQ(recorder.typed, lower.left(1).toUpper() + QStringLiteral("^"));
    keys.button("CapsLk")->click();
    EXPECT_EQ(Titles(keys, true), lower);

    keys.button("CapsLk")->click();
    keys.button("Random")->click();
    // The order after Random is not known, so the labels are compared with their own upper case,
    // which holds only if no lower-case letter is among them.
    EXPECT_EQ(Titles(keys, true), Titles(keys, true).toUpper());
    EXPECT_TRUE(keys.getShift());
}

TEST_F(SoftKeyboard, CountNotificationComesFromCharacterAndDeleteKeysOnly)
{
    keys.setDelegate(&recorder);
    QSignalSpy spy(&keys, &SoftKeyboardViewController::countDidChange);
    keys.button("CapsLk")->click();
    keys.button("Random")->click();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(recorder.typed.isEmpty());
    keys.digitButton(0)->click();
    keys.letterButton(0)->click();
    keys.button("At")->click();
    keys.button("Backspace")->click();
    // One notification each for the digit, the letter, the At key and Backspace. Backspace reaches
    // the delegate as a delete, not as a character.
    EXPECT_EQ(spy.count(), 4);
    EXPECT_EQ(recorder.deletes, 1);
}

} // namespace
