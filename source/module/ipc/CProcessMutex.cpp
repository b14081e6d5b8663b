#include "ipc/CProcessMutex.h"

#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "ipc/IpcNames.h"
#include "ipc/IpcOwnership.h"

namespace {

union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

// Linux lengthens every sleep of a thread by its timer slack (50 us by
// default), which would turn the poll's 20 us pauses into 70 us ones; the
// poll narrows the slack while it runs and then puts it back.
class FineTimerSlack {
public:
    FineTimerSlack() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0))
    {
        if (saved_ > 1)
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
    ~FineTimerSlack()
    {
        if (saved_ > 1)
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
    }
    FineTimerSlack(const FineTimerSlack &) = delete;
    FineTimerSlack &operator=(const FineTimerSlack &) = delete;

private:
    int saved_;
};

// The wait for a turn is no cancellation point: a thread cancelled there
// would take its ticket with it, and the turn would never come to anyone
// after it. A pending cancellation acts at the thread's next one.
class CancellationDeferred {
public:
    CancellationDeferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_); }
    ~CancellationDeferred() { pthread_setcancelstate(saved_, nullptr); }
    CancellationDeferred(const CancellationDeferred &) = delete;
    CancellationDeferred &operator=(const CancellationDeferred &) = delete;

private:
    int saved_ = PTHREAD_CANCEL_ENABLE;
};

// Waits until some process has operated on a freshly created set, so that a
// set is not used before its creator has initialised it. Gives up quietly.
uint32_t WaitUntilReady(int id)
{
    std::optional<FineTimerSlack> slack;
    for (int i = 0; i < 100; ++i) {
        semid_ds ds{};
        SemArg arg{};
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) == -1)
            return kServiceSystemError;
        if (ds.sem_otime != 0)
            return kServiceOk;
        if (!slack)
            slack.emplace();
        usleep(20);
    }
    return kServiceOk;
}

// semop is never restarted after a signal handler, whatever its flags: a
// signal the application takes while a thread waits must not fail the wait.
int SemopRetrying(int id, sembuf *ops, size_t count)
{
    int rc;
    do {
        rc = semop(id, ops, count);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

} // namespace

CProcessMutex::~CProcessMutex() { Detach(); }

bool CProcessMutex::HeldByCaller() const
{
    return pthread_equal(owner_.load(std::memory_order_acquire), pthread_self()) != 0;
}

uint32_t CProcessMutex::Create(std::string_view name)
{
    key_t key = MakeIpcKey(name);
    if (key == -1)
        return kServiceBadArgument;
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcPermissions);
    if (id == -1)
        return errno == EEXIST ? kServiceExists : kServiceSystemError;
    id_ = id;
    unsigned short zero = 0;
    SemArg arg{};
    arg.array = &zero;
    if (semctl(id, 0, SETALL, arg) == -1)
        return kServiceSystemError;
    created_ = true;
    return kServiceOk;
}

uint32_t CProcessMutex::Open(std::string_view name)
{
    if (id_ != -1)
        return kServiceOk;
    key_t key = MakeIpcKey(name);
    if (key == -1)
        return kServiceBadArgument;
    int id = semget(key, 0, kIpcPermissions);
    if (id == -1)
        return kServiceNotFound;
    if (!IsOwnPrivateSemaphoreSet(id))
        return kServiceSystemError;
    id_ = id;
    return WaitUntilReady(id);
}

uint32_t CProcessMutex::OpenOrCreate(std::string_view name)
{
    uint32_t rc = Open(name);
    if (rc != kServiceNotFound)
        return rc;
    rc = Create(name);
    if (rc == kServiceExists)
        rc = Open(name);
    return rc;
}

uint32_t CProcessMutex::Acquire(bool wait)
{
    if (id_ == -1)
        return kServiceNotOpen;
    if (HeldByCaller()) {
        ++count_;
        return kServiceOk;
    }
    CancellationDeferred deferred;
    {
        std::unique_lock<std::mutex> turn(turnLock_);
        if (!wait && nextTicket_ != serving_)
            return kServiceSystemError;
        const uint64_t ticket = nextTicket_++;
        turnChanged_.wait(turn, [&] { return serving_ == ticket; });
    }
    sembuf ops[2] = {
        {0, 0, static_cast<short>(wait ? 0 : IPC_NOWAIT)},
        {0, 1, SEM_UNDO},
    };
    if (SemopRetrying(static_cast<int>(id_), ops, 2) == -1) {
        EndTurn();
        return kServiceSystemError;
    }
    owner_.store(pthread_self(), std::memory_order_release);
    count_ = 1;
    return kServiceOk;
}

void CProcessMutex::EndTurn()
{
    bool waiting;
    {
        std::lock_guard<std::mutex> turn(turnLock_);
        ++serving_;
        waiting = nextTicket_ != serving_;
    }
    if (waiting)
        turnChanged_.notify_all();
}

uint32_t CProcessMutex::Lock() { return Acquire(true); }

uint32_t CProcessMutex::TryLock() { return Acquire(false); }

uint32_t CProcessMutex::Unlock()
{
    if (id_ == -1)
        return kServiceNotOpen;
    if (!HeldByCaller() || count_ == 0)
        return kServiceOk;
    if (--count_ > 0)
        return kServiceOk;
    owner_.store(0, std::memory_order_release);
    // A value already 0 is left alone (IPC_NOWAIT: a decrement would wait).
    // No pause follows: a process waiting in semop is handed the set by the
    // kernel as the value drops, and this process's next thread has its turn
    // before this one can take the set again.
    sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    uint32_t rc = kServiceOk;
    if (SemopRetrying(static_cast<int>(id_), &op, 1) == -1 && errno != EAGAIN)
        rc = kServiceSystemError;
    EndTurn();
    return rc;
}

bool CProcessMutex::StillExists() const
{
    if (id_ == -1)
        return false;
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    return semctl(static_cast<int>(id_), 0, IPC_STAT, arg) != -1;
}

uint32_t CProcessMutex::Detach()
{
    id_ = -1;
    return kServiceOk;
}

uint32_t CProcessMutex::Destroy()
{
    if (id_ == -1)
        return kServiceOk;
    if (semctl(static_cast<int>(id_), 0, IPC_RMID) == -1)
        return kServiceSystemError;
    id_ = -1;
    return kServiceOk;
}

uint32_t CProcessMutex::Remove(std::string_view name)
{
    key_t key = MakeIpcKey(name);
    if (key == -1)
        return kServiceBadArgument;
    int id = semget(key, 0, kIpcPermissions);
    if (id == -1)
        return kServiceNotFound;
    if (!IsOwnPrivateSemaphoreSet(id))
        return kServiceSystemError;
    semctl(id, 0, IPC_RMID);
    return kServiceOk;
}

int SysVSemCreate(std::string_view name)
{
    key_t key = MakeIpcKey(name);
    if (key == -1)
        return -1;
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcPermissions);
    if (id == -1)
        return -1;
    SemArg arg{};
    arg.val = 0;
    if (semctl(id, 0, SETVAL, arg) == -1)
        return -1;
    return id;
}

int SysVSemOpen(std::string_view name)
{
    key_t key = MakeIpcKey(name);
    if (key == -1)
        return -1;
    int id = semget(key, 1, kIpcPermissions);
    if (id == -1 || !IsOwnPrivateSemaphoreSet(id))
        return -1;
    return WaitUntilReady(id) == kServiceOk ? id : -1;
}

uint32_t SysVSemRemove(int id)
{
    if (id == -1)
        return kServiceOk;
    return semctl(id, 0, IPC_RMID) == -1 ? kServiceSystemError : kServiceOk;
}

uint32_t SysVSemClose(int) { return kServiceOk; }

uint32_t SysVSemPost(int id)
{
    sembuf op = {0, 1, SEM_UNDO};
    return SemopRetrying(id, &op, 1) == -1 ? kServiceSystemError : kServiceOk;
}

uint32_t SysVSemWait(int id)
{
    sembuf op = {0, -1, SEM_UNDO};
    return SemopRetrying(id, &op, 1) == -1 ? kServiceSystemError : kServiceOk;
}

uint32_t SysVSemWaitAll(const int *ids, int count)
{
    for (int i = 0; i < count; ++i) {
        if (SysVSemWait(ids[i]) != kServiceOk)
            return kServiceSystemError;
    }
    return kServiceOk;
}

namespace {

bool ProcessLockedAdd(std::string_view name, uint64_t *counter, int delta)
{
    CProcessMutex mutex;
    if (mutex.Open(name) != kServiceOk && mutex.Create(name) != kServiceOk)
        return false;
    if (mutex.Lock() != kServiceOk)
        return false;
    *counter += static_cast<uint64_t>(static_cast<int64_t>(delta));
    return mutex.Unlock() == kServiceOk;
}

} // namespace

bool ProcessLockedIncrement(std::string_view name, uint64_t *counter)
{
    return ProcessLockedAdd(name, counter, 1);
}

bool ProcessLockedDecrement(std::string_view name, uint64_t *counter)
{
    return ProcessLockedAdd(name, counter, -1);
}
