#include "QXSecureTextField.h"

#include <QContextMenuEvent>
#include <QKeyEvent>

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
    QString value = text();
    value.fill(QChar(u'\0'));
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
