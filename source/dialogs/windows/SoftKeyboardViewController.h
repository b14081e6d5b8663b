#pragma once

#include <QStringList>
#include <QWidget>

#include <array>
#include <memory>

#include "RandomSource.h"

class CustomCursorButton;
class PassValueDelegate;
namespace Ui {
class SoftKeyboardViewController;
}

// The on-screen keyboard of the PIN dialogs. Its ten digit keys and twenty-
// six letter keys show a random order, drawn from the cryptographic source
// when it is built, every time it is shown and on Random; the thirty-two
// punctuation keys stay fixed. Each key types the character it shows.
// The order comes from KeyboardRandomSource at each draw.
class SoftKeyboardViewController : public QWidget {
    Q_OBJECT
public:
    explicit SoftKeyboardViewController(QWidget *parent = nullptr);
    ~SoftKeyboardViewController() override;

    void setDelegate(PassValueDelegate *delegate) { _delegate = delegate; }
    PassValueDelegate *delegate() const { return _delegate; }

    void genRandomkeyboard();
    void initNumberKeys();
    void initAlphabetKeys();
    void setNumberKeys();
    void setAlphabetKeys();
    QString getNumberKey(int k) const;
    QString getAlphabetKey(int k) const;
    void setShift(bool shift) { m_bShift = shift; }
    bool getShift() const { return m_bShift; }
    bool isInputLimited(int) const { return false; }

    const QStringList &numberKeys() const { return _numberKeys; }
    const QStringList &alphabetKeys() const { return _alphabetKeys; }
    CustomCursorButton *digitButton(int k) const { return digitButtons_[k]; }
    CustomCursorButton *letterButton(int k) const { return letterButtons_[k]; }
    CustomCursorButton *button(const char *name) const;

signals:
    // Sent after each character key and the delete key.
    void countDidChange();

private:
    void typeCharacter(const QString &character);
    void Backspace();
    void CapsLk();
    void Random();
    QStringList drawOrder(const QString &source);

    std::unique_ptr<Ui::SoftKeyboardViewController> ui_;
    bool m_bShift = false;
    QStringList _numberKeys;
    QStringList _alphabetKeys;
    PassValueDelegate *_delegate = nullptr;
    std::array<CustomCursorButton *, 10> digitButtons_{};
    std::array<CustomCursorButton *, 26> letterButtons_{};
};
