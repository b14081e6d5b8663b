#pragma once

#include <QLineEdit>

// A PIN field. It never holds the PIN: its dialog keeps the characters in a
// PIN cache and the field shows one placeholder (drawn as a bullet) for each.
// Typed text is handed to the dialog character by character; paste, drop,
// copy, cut, the context menu and every caret movement are refused, so the
// caret stays at the end and nothing can be selected.
class CustomTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit CustomTextField(QWidget *parent = nullptr);

    // Shows `count` placeholders with the caret at the end.
    void mirror(size_t count);
    // Kept for the dialogs' rewriting steps; the next caret change passes.
    void setDelete() { m_bDelete = true; }
    // The field is the one being edited.
    bool beFocued() const { return bFocused; }
    // Tab is the dialog's to handle (change and set-PIN) instead of moving
    // the focus itself.
    void setHandlesTab(bool handles) { handlesTab_ = handles; }

signals:
    // Text from the keyboard or an input method, in order.
    void textTyped(const QString &text);
    void deleteBackward();
    void tabPressed();
    void newlinePressed();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void keepCaretAtEnd();

    bool bFocused = false;
    bool m_bDelete = false;
    bool handlesTab_ = false;
};
