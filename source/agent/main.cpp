/*
 * Tells the kernel to discard finished children, then runs the agent with the built-in paths and
 * syslog as its log. The signal setting has to come first, since RunAgent blocks.
 */
#include <signal.h>
#include <syslog.h>

#include "AgentMain.h"
#include "ManagerSettings.h"

int main()
{
    // The managers it starts are never waited for.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &action, nullptr);
    return RunAgent(VARNEX_MODULE_INSTALL_PATH, VARNEX_MANAGER_INSTALL_PATH,
                    [](const char *line) { syslog(LOG_NOTICE, "%s", line); });
}
