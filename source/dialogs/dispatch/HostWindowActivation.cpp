#include "HostWindowActivation.h"

#include <syslog.h>

#include <QApplication>

namespace {

void Log(const QString &line)
{
    ::syslog(LOG_USER | LOG_DEBUG, "Promptory: %s", line.toUtf8().constData());
}

} // namespace

void HostWindowActivation::noteActiveWindow()
{
    QWidget *active = QApplication::activeWindow();
    const QString identifier = QCoreApplication::applicationName();
    Log(QStringLiteral("userInfo: %1, boundIdentifier: %2").arg(active ? active->windowTitle() : QString(), identifier));
    if (!managerId_.isEmpty() && identifier == managerId_) {
        m_strAppToActive = identifier;
        previous_ = active;
        Log(QStringLiteral("m_strAppToActive:%1").arg(m_strAppToActive));
    } else {
        m_strAppToActive.clear();
        previous_ = nullptr;
    }
}

void HostWindowActivation::reactivate(bool stackEmpty)
{
    Log(QStringLiteral("app:%1").arg(m_strAppToActive));
    if (!stackEmpty || m_strAppToActive.isEmpty())
        return;
    if (!previous_) {
        Log(QStringLiteral("appList:()"));
        return;
    }
    previous_->raise();
    previous_->activateWindow();
}
