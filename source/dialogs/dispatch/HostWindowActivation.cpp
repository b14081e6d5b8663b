/*
 * Stores the id of the active X11 window when the first dialog opens and asks for that window
 * again once the stack is empty. noteActiveWindow has to run before the dialog is shown, or the
 * dialog itself could be remembered. An id of 0 means there is nothing to give back.
 */
#include "HostWindowActivation.h"

#include <syslog.h>

#include <QCoreApplication>

#include "X11ActiveWindow.h"

namespace {

void Log(const QString &line)
{
    ::syslog(LOG_USER | LOG_DEBUG, "Promptory: %s", line.toUtf8().constData());
}

} // namespace

void HostWindowActivation::noteActiveWindow()
{
    const std::optional<X11ActiveWindow> x11 = X11ActiveWindow::OfApplication();
    // A failed lookup stores 0, which also drops a window remembered for earlier dialogs.
    previous_ = x11 ? x11->ActiveWindow() : 0;
    Log(QStringLiteral("userInfo: 0x%1, boundIdentifier: %2")
            .arg(previous_, 0, 16)
            .arg(QCoreApplication::applicationName()));
    m_strAppToActive = previous_ ? QStringLiteral("0x%1").arg(previous_, 0, 16) : QString();
    if (previous_)
        Log(QStringLiteral("m_strAppToActive:%1").arg(m_strAppToActive));
}

void HostWindowActivation::reactivate(bool stackEmpty)
{
    Log(QStringLiteral("app:%1").arg(m_strAppToActive));
    if (!stackEmpty || previous_ == 0)
        return;
    const std::optional<X11ActiveWindow> x11 = X11ActiveWindow::OfApplication();
    if (!x11 || !x11->RequestActivation(previous_))
        Log(QStringLiteral("appList:()"));
}
