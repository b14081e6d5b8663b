#include "drivers/dialog/HelperProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char **environ;

namespace {

// Called through syscall: this C library's header for them lacks C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Helpers let go while still running; each later start reaps those that
// have ended since.
std::mutex g_unreapedLock;
std::vector<int> g_unreaped;

// True when the helper of the pidfd is reaped (or was, by the host).
bool TryReap(int pidfd)
{
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
        return errno == ECHILD;
    return info.si_pid != 0;
}

void ReapEnded()
{
    std::lock_guard<std::mutex> hold(g_unreapedLock);
    for (auto it = g_unreaped.begin(); it != g_unreaped.end();) {
        if (TryReap(*it)) {
            close(*it);
            it = g_unreaped.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

HelperProcess::~HelperProcess() { Release(); }

int HelperProcess::Start(const std::string &path, const std::vector<std::string> &args)
{
    Release();
    ReapEnded();
    if (path.empty() || path[0] != '/')
        return ENOENT;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return ENOMEM;
    // The helper starts with no signal of the host's blocked or ignored.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return rc;
    int fd = PidfdOpen(pid);
    if (fd < 0) {
        // Without a pidfd nothing could watch it or reap it safely.
        int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return error;
    }
    pidfd_ = fd;
    return 0;
}

bool HelperProcess::HasEnded() const
{
    if (pidfd_ < 0)
        return true;
    struct pollfd p {pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void HelperProcess::Terminate()
{
    if (pidfd_ >= 0)
        PidfdSignal(pidfd_, SIGTERM);
}

void HelperProcess::Release()
{
    if (pidfd_ < 0)
        return;
    if (HasEnded() && TryReap(pidfd_)) {
        close(pidfd_);
    } else {
        std::lock_guard<std::mutex> hold(g_unreapedLock);
        g_unreaped.push_back(pidfd_);
    }
    pidfd_ = -1;
}
