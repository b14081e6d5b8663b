#include "ipc/ProcessNotifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ByteHelpers.h"
#include "ipc/IpcWarning.h"
#include "ipc/ProcessIdentity.h"
#include "ipc/RuntimeDirectory.h"

namespace {

constexpr int kProbeCount = 10;
constexpr useconds_t kProbePauseUs = 30000;
constexpr uint32_t kListenerStopMs = 200;
constexpr uint32_t kListenerEndWaitMs = 5000;
// A frame is written by one write, so its bytes are there together; a frame
// whose rest does not follow within this time is foreign or broken.
constexpr int kFrameRestWaitMs = 200;
// How long a sender waits for room in a receiver's FIFO before it gives up
// on that receiver for this message.
constexpr int kWriteRoomWaitMs = 2000;
constexpr char kCancelWord[] = {'C', 'a', 'n', 'c', 'e', 'l'};

union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Blocks SIGPIPE in the calling thread while it writes to a FIFO whose reader
// may vanish, and swallows the signal such a write raises, so the host
// process is never killed by it.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &saved_);
    }
    ~SigpipeGuard()
    {
        if (raised_ && !wasPending_) {
            timespec zero{};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

    void Raised() { raised_ = true; }

private:
    sigset_t pipeSet_;
    sigset_t saved_;
    bool wasPending_ = false;
    bool raised_ = false;
};

// One frame into a non-blocking FIFO descriptor, waiting a bounded time for
// room. Frames are at most PIPE_BUF bytes, so the write is all or nothing.
bool WriteFrame(int fd, const uint8_t *frame, size_t length)
{
    SigpipeGuard guard;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteRoomWaitMs);
    for (;;) {
        ssize_t n = write(fd, frame, length);
        if (n == static_cast<ssize_t>(length))
            return true;
        if (n >= 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EPIPE)
            guard.Raised();
        if (errno != EAGAIN)
            return false;
        pollfd p{fd, POLLOUT, 0};
        int left = RemainingMs(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0)
            return false;
    }
}

bool IsOwnFifo(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid();
}

void LogUnreachable(pid_t pid, const std::string &fifo, int error)
{
    LogIpcWarning("process %ld is alive but its FIFO %s cannot be reached (%s); it stays registered",
                  static_cast<long>(pid), fifo.c_str(), std::strerror(error));
}

} // namespace

ProcessNotifier::~ProcessNotifier()
{
    Unregister(0);
    Close();
}

std::string ProcessNotifier::FifoPath(pid_t pid) const
{
    if (directory_.empty() || name_.empty())
        return {};
    char suffix[24];
    snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(pid));
    return directory_ + "/" + name_ + suffix;
}

uint32_t ProcessNotifier::Open(const char *channelName)
{
    if (channelName == nullptr || channelName[0] == '\0')
        return kServiceBadArgument;
    if (table_)
        return kServiceOk;
    std::string directory;
    if (RuntimeDirectory::Get(&directory) != kServiceOk)
        return kServiceSystemError;
    directory_ = directory;
    name_ = channelName;
    ownPid_ = getpid();
    uint32_t rc = OpenTable();
    if (rc != kServiceOk)
        name_.clear();
    return rc;
}

uint32_t ProcessNotifier::OpenTable()
{
    // A few tries: the last process of the channel may remove the table
    // between our open and our lock.
    for (int attempt = 0; attempt < 3; ++attempt) {
        tableMutex_ = std::make_unique<CProcessMutex>();
        uint32_t rc = tableMutex_->OpenOrCreate(name_ + "_mtx");
        if (rc != kServiceOk)
            return rc;
        if (tableMutex_->Lock() != kServiceOk) {
            tableMutex_->Detach();
            continue;
        }
        rc = segment_.Open(name_ + "_shm");
        if (rc != kServiceOk && rc != kServiceExists) {
            rc = segment_.Create(name_ + "_shm", kTableSize);
            if (rc == kServiceOk)
                std::memset(segment_.GetAddress(), 0, segment_.GetSize());
        } else {
            rc = kServiceOk;
        }
        if (rc == kServiceOk && segment_.GetSize() < kTableSize) {
            segment_.Detach();
            rc = kServiceBadArgument;
        }
        tableMutex_->Unlock();
        if (rc != kServiceOk) {
            tableMutex_->Detach();
            return rc;
        }
        table_ = segment_.GetAddress();
        return kServiceOk;
    }
    return kServiceNotOpen;
}

uint32_t ProcessNotifier::LockTable(bool reopenWhenRemoved)
{
    if (!table_)
        return kServiceNotOpen;
    uint32_t rc = tableMutex_->Lock();
    if (rc == kServiceOk || !reopenWhenRemoved)
        return rc;
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (semctl(static_cast<int>(tableMutex_->Id()), 0, IPC_STAT, arg) != -1)
        return rc;
    // The last process closed the channel and removed it; make it again.
    segment_.Detach();
    table_ = nullptr;
    tableMutex_->Detach();
    rc = OpenTable();
    if (rc != kServiceOk)
        return rc;
    return tableMutex_->Lock();
}

uint32_t ProcessNotifier::ReadCountLocked() const
{
    uint32_t count = ReadUInt32(table_ + kCountOffset);
    return count > kMaxProcesses ? kMaxProcesses : count;
}

pid_t ProcessNotifier::EntryLocked(uint32_t index) const
{
    return static_cast<pid_t>(ReadInt32(table_ + kEntriesOffset + 4 * (index - 1)));
}

uint32_t ProcessNotifier::StampLocked(uint32_t index) const
{
    return ReadUInt32(table_ + kStampsOffset + 4 * (index - 1));
}

void ProcessNotifier::RemoveEntryLocked(pid_t pid)
{
    uint32_t count = ReadCountLocked();
    for (uint32_t i = 1; i <= count; ++i) {
        if (EntryLocked(i) != pid)
            continue;
        for (uint64_t column : {kEntriesOffset, kStampsOffset}) {
            uint8_t *entry = table_ + column + 4 * (i - 1);
            std::memmove(entry, entry + 4, 4 * (count - i));
            std::memset(table_ + column + 4 * (count - 1), 0, 4);
        }
        uint32_t newCount = count - 1;
        std::memcpy(table_ + kCountOffset, &newCount, sizeof newCount);
        return;
    }
}

void ProcessNotifier::RemoveDeadLocked(pid_t pid)
{
    std::string path = FifoPath(pid);
    if (!path.empty())
        unlink(path.c_str());
    RemoveEntryLocked(pid);
}

uint32_t ProcessNotifier::MakeFifo()
{
    std::string path = FifoPath(ownPid_);
    if (path.empty())
        return kServiceSystemError;
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return kServiceSystemError;
    int readFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (readFd < 0)
        return kServiceSystemError;
    // Exactly 0600 whatever the file-creation mask; a path that is not our
    // FIFO is refused.
    if (!IsOwnFifo(readFd) || fchmod(readFd, 0600) != 0) {
        close(readFd);
        return kServiceSystemError;
    }
    int wakeFd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (wakeFd < 0) {
        close(readFd);
        return kServiceSystemError;
    }
    ownFifo_ = path;
    readFd_.store(readFd);
    wakeFd_.store(wakeFd);
    return kServiceOk;
}

void ProcessNotifier::CloseFifo()
{
    int fd = readFd_.exchange(-1);
    if (fd >= 0)
        close(fd);
    fd = wakeFd_.exchange(-1);
    if (fd >= 0)
        close(fd);
    if (!ownFifo_.empty()) {
        unlink(ownFifo_.c_str());
        ownFifo_.clear();
    }
}

bool ProcessNotifier::StopListener()
{
    if (listener_.IsCurrent()) {
        // Asked from a message callback: the listener ends after it returns
        // and still needs its descriptors until then.
        stop_.store(true);
        return false;
    }
    listener_.Stop(kListenerStopMs);
    // The listener reads our descriptors and buffer: it must have ended
    // before they go.
    if (!listener_.WaitForEnd(kListenerEndWaitMs)) {
        listener_.ForceCancel();
        listener_.WaitForEnd(kListenerEndWaitMs);
    }
    return true;
}

void ProcessNotifier::StopFifo()
{
    if (StopListener()) {
        CloseFifo();
    } else if (!ownFifo_.empty()) {
        unlink(ownFifo_.c_str());
    }
}

uint32_t ProcessNotifier::Start()
{
    if (registered_)
        return kServiceExists;
    uint32_t rc = LockTable(true);
    if (rc != kServiceOk)
        return rc;
    ProcessMutexHolder hold(tableMutex_.get());
    uint32_t count = ReadCountLocked();
    if (count >= kMaxProcesses)
        return kServiceTableFull;
    // The FIFO has its reader before the id is in the table, so no other
    // process's liveness probe can find this process without one.
    if (MakeFifo() != kServiceOk)
        return kServiceSystemError;
    stop_.store(false);
    if (listener_.Start(&ProcessNotifier::ListenerProc, &ProcessNotifier::CancelListener, this) != kServiceOk) {
        CloseFifo();
        return kServiceSystemError;
    }
    // An entry with this id left by a dead process that had it before goes,
    // so the id is listed once and with this process's own stamp.
    RemoveEntryLocked(ownPid_);
    count = ReadCountLocked();
    int32_t pid = ownPid_;
    uint32_t stamp = ProcessIdentity::StartStamp(ownPid_);
    std::memcpy(table_ + kEntriesOffset + 4 * count, &pid, sizeof pid);
    std::memcpy(table_ + kStampsOffset + 4 * count, &stamp, sizeof stamp);
    uint32_t newCount = count + 1;
    std::memcpy(table_ + kCountOffset, &newCount, sizeof newCount);
    registered_ = true;
    return kServiceOk;
}

void ProcessNotifier::SetCallback(NotifyCallback callback, void *context)
{
    std::lock_guard<std::mutex> hold(callbackLock_);
    callback_ = callback;
    context_ = context;
}

void ProcessNotifier::ListenerProc(ThreadArgs *args)
{
    if (args == nullptr || args->thread == nullptr || args->user == nullptr)
        return;
    auto *self = static_cast<ProcessNotifier *>(args->user);
    args->thread->OnStarted();
    self->ReadFrames();
    args->thread->OnExited(0);
}

bool ProcessNotifier::CancelListener(void *self)
{
    auto *notifier = static_cast<ProcessNotifier *>(self);
    notifier->stop_.store(true);
    int fd = notifier->wakeFd_.load();
    if (fd >= 0) {
        // Wakes the listener's wait; when the FIFO is full it wakes anyway.
        if (write(fd, kCancelWord, sizeof kCancelWord) < 0) {
        }
    }
    return true;
}

bool ProcessNotifier::ReadExact(uint8_t *buffer, uint32_t length)
{
    int fd = readFd_.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameRestWaitMs);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        if (errno == EINTR)
            continue;
        pollfd p{fd, POLLIN, 0};
        int left = RemainingMs(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0)
            return false;
    }
    return true;
}

void ProcessNotifier::Drain()
{
    // Whatever is queued behind a broken frame cannot be framed again.
    uint8_t scratch[512];
    int fd = readFd_.load();
    while (read(fd, scratch, sizeof scratch) > 0) {
    }
}

void ProcessNotifier::Deliver(uint32_t length)
{
    NotifyCallback callback;
    void *context;
    {
        std::lock_guard<std::mutex> hold(callbackLock_);
        callback = callback_;
        context = context_;
    }
    if (callback)
        callback(context, buffer_, length);
}

void ProcessNotifier::ReadFrames()
{
    int fd = readFd_.load();
    while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p.revents & (POLLNVAL | POLLERR))
            break;
        if (stop_.load())
            break;
        uint8_t head[4];
        if (!ReadExact(head, sizeof head)) {
            Drain();
            continue;
        }
        if (stop_.load())
            break;
        uint32_t length = ReadUInt32(head);
        if (length == 0)
            continue;
        if (length > kMaxPayload || !ReadExact(buffer_, length)) {
            Drain();
            continue;
        }
        Deliver(length);
    }
}

bool ProcessNotifier::DeliverLocked(pid_t pid, uint32_t stamp, const uint8_t *frame, size_t frameLength)
{
    std::string path = FifoPath(pid);
    int fd = -1;
    int error = 0;
    for (int probe = 0; probe < kProbeCount; ++probe) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            break;
        error = errno;
        if (ProcessIdentity::IsGone(pid, stamp)) {
            RemoveDeadLocked(pid);
            return false;
        }
        // A listener holds its FIFO open from before its process registers
        // until after it has left the table: a FIFO or reader that is
        // missing now does not come back by waiting.
        if (error == ENOENT || error == ENXIO)
            break;
        usleep(kProbePauseUs);
    }
    if (fd < 0) {
        LogUnreachable(pid, path, error);
        return false;
    }
    bool sent = IsOwnFifo(fd) && WriteFrame(fd, frame, frameLength);
    close(fd);
    return sent;
}

uint32_t ProcessNotifier::Send(pid_t pid, const void *payload, uint32_t length)
{
    if (payload == nullptr || length == 0 || length > kMaxPayload || pid < 0 || (pid != 0 && pid == getpid()))
        return kServiceBadArgument;
    if (!table_)
        return kServiceNotOpen;
    std::vector<uint8_t> frame(4 + length);
    std::memcpy(frame.data(), &length, 4);
    std::memcpy(frame.data() + 4, payload, length);
    uint32_t rc = LockTable(false);
    if (rc != kServiceOk)
        return rc;
    ProcessMutexHolder hold(tableMutex_.get());
    pid_t self = getpid();
    // From the last entry to the first, so removals on the way leave the
    // entries still to visit in place.
    for (uint32_t i = ReadCountLocked(); i >= 1; --i) {
        if (i > ReadCountLocked())
            continue;
        pid_t p = EntryLocked(i);
        if (p <= 0) {
            RemoveEntryLocked(p);
            continue;
        }
        if (p == self || (pid != 0 && p != pid))
            continue;
        DeliverLocked(p, StampLocked(i), frame.data(), frame.size());
        if (pid != 0)
            break;
    }
    return kServiceOk;
}

uint32_t ProcessNotifier::Unregister(pid_t pid)
{
    if (pid == 0 && !registered_)
        return kServiceOk;
    uint32_t rc = LockTable(false);
    if (rc == kServiceOk) {
        ProcessMutexHolder hold(tableMutex_.get());
        RemoveEntryLocked(pid != 0 ? pid : ownPid_);
    }
    if (pid != 0)
        return rc;
    // Out of the table first, so nobody sends to us while we stop; the
    // listener is stopped without the table lock, which its callback may
    // need.
    StopFifo();
    registered_ = false;
    return rc;
}

uint32_t ProcessNotifier::GetCount()
{
    uint32_t rc = LockTable(false);
    if (rc != kServiceOk)
        return rc;
    ProcessMutexHolder hold(tableMutex_.get());
    return ReadCountLocked();
}

void ProcessNotifier::RemoveChannelFifosLocked()
{
    DIR *dir = opendir(directory_.c_str());
    if (!dir)
        return;
    std::string start = name_ + "_";
    std::string own = registered_ ? FifoPath(ownPid_) : std::string();
    while (dirent *entry = readdir(dir)) {
        std::string leaf = entry->d_name;
        if (leaf.size() != start.size() + 8 || leaf.compare(0, start.size(), start) != 0)
            continue;
        if (leaf.find_first_not_of("0123456789abcdef", start.size()) != std::string::npos)
            continue;
        if (!own.empty() && directory_ + "/" + leaf == own)
            continue;
        struct stat st {};
        if (fstatat(dirfd(dir), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode))
            unlinkat(dirfd(dir), leaf.c_str(), 0);
    }
    closedir(dir);
}

uint32_t ProcessNotifier::CountLive(uint32_t *count)
{
    if (count == nullptr)
        return kServiceBadArgument;
    *count = 0;
    uint32_t rc = LockTable(true);
    if (rc != kServiceOk)
        return rc;
    ProcessMutexHolder hold(tableMutex_.get());
    uint32_t live = 0;
    for (uint32_t i = ReadCountLocked(); i >= 1; --i) {
        if (i > ReadCountLocked())
            continue;
        pid_t p = EntryLocked(i);
        if (p <= 0) {
            RemoveEntryLocked(p);
            continue;
        }
        if (p == ownPid_) {
            // A retried start finds itself registered: not another process.
            // Unregistered, the entry is a dead process's that had this id.
            if (!registered_)
                RemoveDeadLocked(p);
            continue;
        }
        if (ProcessIdentity::IsGone(p, StampLocked(i))) {
            RemoveDeadLocked(p);
            continue;
        }
        ++live;
        // Only the process's end tells that it is gone: a FIFO that cannot
        // be reached (another folder, a listener that stopped) is reported.
        std::string path = FifoPath(p);
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        else
            LogUnreachable(p, path, errno);
    }
    if (live == 0)
        RemoveChannelFifosLocked();
    *count = live;
    return kServiceOk;
}

uint32_t ProcessNotifier::Close()
{
    StopFifo();
    registered_ = false;
    if (table_) {
        // The count is read and acted on under one hold of the table mutex,
        // so nobody registers between the test and the removal.
        bool removed = false;
        if (tableMutex_->Lock() == kServiceOk) {
            if (ReadCountLocked() == 0 && segment_.Destroy() == kServiceOk) {
                removed = tableMutex_->Destroy() == kServiceOk;
                if (!removed)
                    tableMutex_->Unlock();
            } else {
                tableMutex_->Unlock();
            }
        }
        if (!removed) {
            segment_.Detach();
            tableMutex_->Detach();
        }
        tableMutex_ = std::make_unique<CProcessMutex>();
        table_ = nullptr;
    }
    name_.clear();
    return kServiceOk;
}
