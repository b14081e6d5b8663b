#include "drivers/dialog/HelperFifo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "ipc/RuntimeDirectory.h"
#include "ipc/ServiceResult.h"

namespace {

bool IsOwnPrivateFifo(const struct stat &st)
{
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens path without following a link and keeps the descriptor only when it
// is the checked FIFO.
int OpenChecked(const std::string &path, int access, const struct stat &checked)
{
    int fd = open(path.c_str(), access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !IsOwnPrivateFifo(st) || !SameFile(st, checked)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

HelperFifo::~HelperFifo() { Close(); }

bool HelperFifo::PathFor(const std::string &name, std::string *path)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    std::string dir;
    if (RuntimeDirectory::Get(&dir) != kServiceOk)
        return false;
    *path = dir + "/" + name;
    return true;
}

bool HelperFifo::Open(const std::string &name, Direction direction)
{
    Close();
    std::string path;
    if (!PathFor(name, &path))
        return false;
    bool created = mkfifo(path.c_str(), 0600) == 0;
    if (!created && errno != EEXIST)
        return false;
    // Looked at before any open, so that nothing but a FIFO is ever opened.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid())
        return false;
    if (created && (st.st_mode & 0777) != 0600) {
        // The file-creation mask may have taken bits away; the directory
        // keeps everyone else out meanwhile.
        if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0)
            return false;
    }
    if (!IsOwnPrivateFifo(st))
        return false;
    if (direction == Direction::Read) {
        fd_ = OpenChecked(path, O_RDONLY, st);
        if (fd_ >= 0)
            keeper_ = OpenChecked(path, O_WRONLY, st);
        if (keeper_ < 0) {
            Close();
            return false;
        }
    } else {
        fd_ = OpenChecked(path, O_WRONLY, st);
        if (fd_ < 0)
            return false;
    }
    path_ = path;
    return true;
}

void HelperFifo::Close()
{
    if (keeper_ >= 0)
        close(keeper_);
    if (fd_ >= 0)
        close(fd_);
    keeper_ = -1;
    fd_ = -1;
}

void HelperFifo::Remove()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

ssize_t HelperFifo::ReadSome(uint8_t *buffer, size_t capacity)
{
    if (fd_ < 0)
        return -1;
    for (;;) {
        ssize_t n = read(fd_, buffer, capacity);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool HelperFifo::WriteMessage(const uint8_t *data, size_t length)
{
    if (fd_ < 0 || length > PIPE_BUF)
        return false;
    // SIGPIPE is held on this thread for the write, and one it raised is
    // taken back, so a helper that closed its end cannot end the host.
    sigset_t pipeSet;
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = write(fd_, data, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE && !alreadyPending) {
        struct timespec none {};
        sigtimedwait(&pipeSet, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n == static_cast<ssize_t>(length);
}
