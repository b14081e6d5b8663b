/*
 * Turns key presses and input-method commits into signals instead of editing the line. The
 * handlers keep these events from QLineEdit, so typing alone changes nothing on screen: the owner
 * reacts to the signal and calls mirror with the new character count. Caret moves and selections
 * that still occur are undone by keepCaretAtEnd, except while m_bDelete is set.
 */
#include "CustomTextField.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace {

// Printable text only: control characters from shortcuts are not input.
bool IsTypedText(const QString &text)
{
    if (text.isEmpty())
        return false;
    // One control character refuses the whole string. Ctrl+C, for example, can arrive as the text
    // 0x03.
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

} // namespace

CustomTextField::CustomTextField(QWidget *parent) : QLineEdit(parent)
{
    setEchoMode(QLineEdit::Password);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setDragEnabled(false);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setMaxLength(64);
    connect(this, &QLineEdit::cursorPositionChanged, this, [this] { keepCaretAtEnd(); });
    connect(this, &QLineEdit::selectionChanged, this, [this] { keepCaretAtEnd(); });
}

void CustomTextField::mirror(size_t count)
{
    // setText moves the caret and so triggers keepCaretAtEnd; the flag holds that off until the
    // text and caret are both in place. A count of 6 gives six asterisks with the caret at 6, and
    // 0 empties the field.
    setDelete();
    setText(QString(static_cast<qsizetype>(count), QLatin1Char('*')));
    setCursorPosition(static_cast<int>(count));
    m_bDelete = false;
}

void CustomTextField::keepCaretAtEnd()
{
    if (m_bDelete)
        return;
    if (hasSelectedText() || cursorPosition() != text().size()) {
        // deselect and setCursorPosition emit the very signals that call this method; blocking
        // them prevents it from re-entering itself.
        const QSignalBlocker blocker(this);
        deselect();
        setCursorPosition(static_cast<int>(text().size()));
    }
}

bool CustomTextField::event(QEvent *e)
{
    // Tab has to be caught here, because QWidget::event uses it to move the focus before
    // keyPressEvent would see it. Backtab sends the same signal, so the receiver cannot tell the
    // direction.
    if (e->type() == QEvent::KeyPress && handlesTab_) {
        auto *key = static_cast<QKeyEvent *>(e);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            emit tabPressed();
            return true;
        }
    }
    return QLineEdit::event(e);
}

void CustomTextField::keyPressEvent(QKeyEvent *e)
{
    switch (e->key()) {
    case Qt::Key_Backspace:
        emit deleteBackward();
        e->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit newlinePressed();
        e->accept();
        return;
    case Qt::Key_Escape:
        e->ignore(); // the dialog's Cancel
        return;
    default:
        break;
    }
    // Backspace, Enter and Escape are dealt with above, so they work the same with a modifier held
    // down.
    if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) {
        e->accept(); // no paste, copy, cut, undo or select-all
        return;
    }
    if (IsTypedText(e->text()))
        emit textTyped(e->text());
    e->accept();
}

void CustomTextField::keyReleaseEvent(QKeyEvent *e)
{
    e->accept();
}

void CustomTextField::inputMethodEvent(QInputMethodEvent *e)
{
    // A composition is not shown; a commit adds each of its characters.
    if (IsTypedText(e->commitString()))
        emit textTyped(e->commitString());
    e->accept();
}

void CustomTextField::mousePressEvent(QMouseEvent *e)
{
    // No caret placement, no selection and no middle-click paste.
    if (e->button() == Qt::LeftButton)
        setFocus(Qt::MouseFocusReason);
    e->accept();
}

void CustomTextField::mouseMoveEvent(QMouseEvent *e)
{
    e->accept();
}

void CustomTextField::mouseReleaseEvent(QMouseEvent *e)
{
    e->accept();
}

void CustomTextField::mouseDoubleClickEvent(QMouseEvent *e)
{
    e->accept();
}

void CustomTextField::focusInEvent(QFocusEvent *e)
{
    bFocused = true;
    QLineEdit::focusInEvent(e);
    keepCaretAtEnd();
}

void CustomTextField::focusOutEvent(QFocusEvent *e)
{
    // Another window taking the focus (an alert) does not end the editing.
    if (e->reason() != Qt::ActiveWindowFocusReason && e->reason() != Qt::PopupFocusReason)
        bFocused = false;
    QLineEdit::focusOutEvent(e);
}

void CustomTextField::contextMenuEvent(QContextMenuEvent *e)
{
    e->accept();
}
