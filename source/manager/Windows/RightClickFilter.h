/*
 * Qt event filter that answers true for right-button mouse events and context-menu requests, which
 * keeps them from the watched object. It acts only on objects it has been installed on.
 */
#pragma once

#include <QEvent>
#include <QMouseEvent>
#include <QObject>

// Swallows right-clicks and context menus application-wide.
class RightClickFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::RightButton)
                return true;
            break;
        // A context menu can also be asked for from the keyboard, without any right-button event.
        case QEvent::ContextMenu:
            return true;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
};
