#pragma once

#include <QDialog>
#include <QPointer>

#include <initializer_list>

class QCheckBox;
class QEventLoop;
class QParallelAnimationGroup;
class SoftKeyboardViewController;

// Base of every window of the framework: the on-screen keyboard panel that
// folds out below a PIN dialog and in again, the dialog's result, the text
// lookup in the run's language and the way a window is shown, kept on top and
// run modally. GUI thread only.
class ExpandableViewController : public QDialog {
    Q_OBJECT
public:
    static constexpr int kKeyboardHeight = 160;
    static constexpr int kAnimationMs = 180;

    ~ExpandableViewController() override;

    long lastErr() const { return m_lastErr; }
    long langId() const { return m_langId; }
    SoftKeyboardViewController *keyboard() const { return m_keyboardViewController; }
    QCheckBox *keyboardSwitch() const { return m_key; }
    bool keyboardShown() const { return _currentView != nullptr; }
    bool animating() const { return _animation != nullptr; }

    // Folds the panel out or in after the switch's state.
    void showKeyBoard(bool on);
    // Folds the panel in when the switch is on.
    void closeSafeKB();
    // Brings a running panel animation to its end at once.
    void finishAnimation();

protected:
    explicit ExpandableViewController(QWidget *parent = nullptr);

    // After the interface file is set up: the controls' box and the switch.
    void bindBase(QWidget *middleBox, QCheckBox *keySwitch);
    // PIN dialogs: the keyboard panel, placed below the box and folded in.
    void addKeyboard(SoftKeyboardViewController *keyboard);

    QString text(unsigned long id) const;
    // A text with its integer placeholders filled, never used as a format.
    QString formatted(unsigned long id, std::initializer_list<long> values) const;
    void setLanguage(long langId);

    // Raises, activates and shows the window, kept on top.
    void presentWindow();
    // Shows the window application-modal and runs a nested loop until
    // stopModal or abortModal.
    void runModal();
    void stopModal();
    void abortModal() { stopModal(); }
    bool modalRunning() const { return loop_ != nullptr; }

    long m_lastErr = 0;
    long m_langId = 1033;

private:
    void updateView();
    void animationDidEnd();
    QRect targetFrame(int change);

    SoftKeyboardViewController *m_keyboardViewController = nullptr;
    QWidget *_keyboardTransactionView = nullptr;
    QWidget *_middleBoxView = nullptr;
    QCheckBox *m_key = nullptr;
    QWidget *_currentView = nullptr;
    bool _expanded = false;
    QParallelAnimationGroup *_animation = nullptr;
    QEventLoop *loop_ = nullptr;
};
