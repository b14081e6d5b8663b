/*
 * Logs the start line, then runs a Monitor on the calling thread until its wait ends.
 */
#include "AgentMain.h"

#include "Monitor.h"

int RunAgent(const std::string &modulePath, const std::string &managerPath,
             const std::function<void(const char *)> &log)
{
    log("Monitor, start!");
    Monitor monitor(modulePath, managerPath);
    monitor.init();
    monitor.startMonitor();
    return 0;
}
