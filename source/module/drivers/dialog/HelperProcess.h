#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A prompt helper started by the module: posix_spawn of a configured path
// with its arguments, no shell, the signal mask and dispositions reset. A
// pidfd tells when it has ended, so a wait can watch it beside a pipe. The
// module reaps its own helpers by that pidfd and never anyone else's child;
// one still running when its holder goes is reaped by a later start.
class HelperProcess {
public:
    HelperProcess() = default;
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    // 0, or the error of the start (errno value). A helper this object
    // held before is let go first.
    int Start(const std::string &path, const std::vector<std::string> &args);
    bool IsStarted() const { return pidfd_ >= 0; }
    // Readable once the helper has ended; -1 when none was started.
    int ExitFd() const { return pidfd_; }
    bool HasEnded() const;
    // Asks the helper to end (SIGTERM).
    void Terminate();
    // Lets the helper go: reaped now when it has ended, else later.
    void Release();

private:
    int pidfd_ = -1;
};
