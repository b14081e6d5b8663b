#pragma once

#include <functional>
#include <string>

// The agent's run: the start line to the log, then the monitor until the
// module's wait fails. Returns the exit status, 0.
int RunAgent(const std::string &modulePath, const std::string &managerPath,
             const std::function<void(const char *)> &log);
