/*
 * Turns clicks on the panel's buttons into characters for the delegate. Digit and letter buttons
 * stand for positions, and their handlers look up the character at the moment of the click, so a
 * new order needs new labels but no new connections. Drawing fills the two key lists, and
 * labelling then reads them through the same getters that typing uses, which keeps the label and
 * the typed character the same.
 */
#include "SoftKeyboardViewController.h"

#include "CustomCursorButton.h"
#include "PassValueDelegate.h"
#include "ui_SoftKeyboardViewController.h"

namespace {

// Endings of the buttons' object names, not their labels: after a draw, the button named Zero may
// show and type 7.
const char *const kDigitNames[10] = {"Zero", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine"};

struct PunctuationKey {
    const char *name;
    char character;
};

const PunctuationKey kPunctuation[] = {
    {"ExclamationMark", 33}, {"DoubleQuotation", 34},   {"NumberSign", 35},         {"DollarSign", 36},
    {"PercentSign", 37},    {"Ampersand", 38},         {"Apostrophe", 39},         {"LeftParenthesis", 40},
    {"RightParenthesis", 41}, {"Asterisk", 42},        {"PlusSign", 43},           {"Comma", 44},
    {"Dash", 45},           {"Period", 46},            {"Slash", 47},              {"Colon", 58},
    {"Semicolon", 59},      {"LeftAngleQuote", 60},    {"EqualSign", 61},          {"RightAngleQuote", 62},
    {"QuestionMark", 63},   {"At", 64},                {"LeftSquareBracket", 91},  {"Backslash", 92},
    {"RightSquareBracket", 93}, {"Caret", 94},         {"Underscore", 95},         {"GraveAccent", 96},
    {"LeftCurlyBrace", 123}, {"VerticalBar", 124},     {"RightCurlyBrace", 125},   {"Tilde", 126},
};

} // namespace

SoftKeyboardViewController::SoftKeyboardViewController(QWidget *parent)
    : QWidget(parent), ui_(std::make_unique<Ui::SoftKeyboardViewController>())
{
    ui_->setupUi(this);
    for (int k = 0; k < 10; ++k) {
        digitButtons_[k] = button(kDigitNames[k]);
        connect(digitButtons_[k], &QPushButton::clicked, this, [this, k] { typeCharacter(getNumberKey(k)); });
    }
    for (int k = 0; k < 26; ++k) {
        const char name[2] = {static_cast<char>('A' + k), 0};
        letterButtons_[k] = button(name);
        connect(letterButtons_[k], &QPushButton::clicked, this, [this, k] { typeCharacter(getAlphabetKey(k)); });
    }
    // Punctuation is passed on like any other key, but PinDialog drops it because it lies outside
    // the PIN alphabet.
    for (const auto &key : kPunctuation) {
        const char character = key.character;
        connect(button(key.name), &QPushButton::clicked, this,
                [this, character] { typeCharacter(QString(QLatin1Char(character))); });
    }
    connect(button("Backspace"), &QPushButton::clicked, this, [this] { Backspace(); });
    connect(button("CapsLk"), &QPushButton::clicked, this, [this] { CapsLk(); });
    connect(button("Random"), &QPushButton::clicked, this, [this] { Random(); });
    m_bShift = false;
    genRandomkeyboard();
}

SoftKeyboardViewController::~SoftKeyboardViewController() = default;

CustomCursorButton *SoftKeyboardViewController::button(const char *name) const
{
    // Puts the prefix before the name, so "Zero" finds "_btnZero". The result is null when no
    // child has that name, and the labelling code uses the stored digit and letter buttons
    // unchecked, so the names must match the interface file.
    return findChild<CustomCursorButton *>(QStringLiteral("_btn") + QLatin1String(name));
}

void SoftKeyboardViewController::genRandomkeyboard()
{
    // Both lists must be drawn before the labels are set from them.
    initNumberKeys();
    initAlphabetKeys();
    setNumberKeys();
    setAlphabetKeys();
}

QStringList SoftKeyboardViewController::drawOrder(const QString &source)
{
    QStringList order;
    QString working = source;
    for (qsizetype i = 0; i < source.size(); ++i) {
        // The remainder picks a position among the characters still left. For "0123" and the
        // values 5, 3, 0, 9 the positions are 1, 0, 0, 0, which gives the order 1, 0, 2, 3. Each
        // round removes one character, so none repeats and the divisor never reaches zero.
        const auto at = static_cast<qsizetype>(KeyboardRandomSource()() % static_cast<uint32_t>(working.size()));
        order.append(working.mid(at, 1));
        working.remove(at, 1);
    }
    return order;
}

void SoftKeyboardViewController::initNumberKeys()
{
    _numberKeys = drawOrder(QStringLiteral("0123456789"));
}

void SoftKeyboardViewController::initAlphabetKeys()
{
    _alphabetKeys = drawOrder(QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
}

void SoftKeyboardViewController::setNumberKeys()
{
    for (int k = 0; k < 10; ++k)
        digitButtons_[k]->setText(getNumberKey(k));
}

void SoftKeyboardViewController::setAlphabetKeys()
{
    for (int k = 0; k < 26; ++k)
        letterButtons_[k]->setText(getAlphabetKey(k));
}

QString SoftKeyboardViewController::getNumberKey(int k) const
{
    // An index outside the list gives an empty string.
    return _numberKeys.value(k);
}

QString SoftKeyboardViewController::getAlphabetKey(int k) const
{
    const QString key = _alphabetKeys.value(k);
    // The list stays in lower case and the shift is applied on reading, so changing it leaves the
    // order alone.
    return m_bShift ? key.toUpper() : key;
}

void SoftKeyboardViewController::typeCharacter(const QString &character)
{
    if (isInputLimited(1))
        return;
    if (_delegate)
        _delegate->passValue(character);
    // Sent after the delegate has taken the key, so receivers see the updated input.
    emit countDidChange();
}

void SoftKeyboardViewController::Backspace()
{
    if (_delegate)
        _delegate->backspaceLastInput();
    emit countDidChange();
}

void SoftKeyboardViewController::CapsLk()
{
    setShift(!m_bShift);
    // Only the labels are refreshed; the letters keep their places, unlike on Random.
    setAlphabetKeys();
}

void SoftKeyboardViewController::Random()
{
    genRandomkeyboard();
}
