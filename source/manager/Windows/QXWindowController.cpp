/*
 * Holds the one pending operation of a window: begin() stores the callback, and finish() hides the
 * window and calls it with the result.
 */
#include "QXWindowController.h"

#include "Resources/Localization.h"

QXWindowController::QXWindowController(QWidget *mainWindow) : QDialog(mainWindow)
{
    setWindowModality(Qt::WindowModal);
}

bool QXWindowController::begin(QObject *delegate, Callback callback, const QString &context)
{
    if (isPending() || !delegate || !callback)
        return false;
    m_opDelegate = delegate;
    m_op = std::move(callback);
    m_contextInfo = context;
    return true;
}

void QXWindowController::showSheet()
{
    show();
    raise();
    activateWindow();
}

void QXWindowController::setMainTitle(const char *key)
{
    if (parentWidget())
        parentWidget()->setWindowTitle(keystead::Tr(key));
}

void QXWindowController::stop()
{
    if (!isPending())
        return;
    setMainTitle("App Title");
    finish(0);
}

void QXWindowController::finish(long result)
{
    hide();
    Callback callback = std::move(m_op);
    // Emptied before the call, so a new operation begun inside the callback is not wiped out
    // afterwards.
    m_op = nullptr;
    if (callback)
        callback(result, m_contextInfo);
}
