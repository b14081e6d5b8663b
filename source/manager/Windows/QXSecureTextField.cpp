#include "QXSecureTextField.h"

#include <QContextMenuEvent>
#include <QKeyEvent>

#include "core/SecureBuffer.h"

QXSecureTextField::QXSecureTextField(QWidget *parent) : QLineEdit(parent)
{
    setEchoMode(QLineEdit::Password);
    setDragEnabled(false);
    setAcceptDrops(false);
    connect(this, &QLineEdit::selectionChanged, this, [this] {
        if (hasSelectedText()) {
            const int end = static_cast<int>(text().size());
            deselect();
            setCursorPosition(end);
        }
    });
}

void QXSecureTextField::wipe()
{
    // text() shares the entry's own buffer: it is overwritten where it lies
    // (a write through the copy would detach and leave the PIN in place).
    QString value = text();
    if (value.data_ptr().isMutable())
        SecureWipe(const_cast<QChar *>(value.constData()), static_cast<size_t>(value.size()) * sizeof(QChar));
    clear();
}

void QXSecureTextField::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Copy) ||
        event->matches(QKeySequence::Cut) || event->matches(QKeySequence::SelectAll)) {
        event->ignore();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void QXSecureTextField::contextMenuEvent(QContextMenuEvent *event)
{
    event->ignore();
}
