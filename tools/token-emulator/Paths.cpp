#include "Paths.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BuildSettings.h"

bool IsPrivateDir(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

namespace {

bool MakePrivateDir(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return IsPrivateDir(path);
}

// The module names its System V objects by the CRC-32 of a text name.
key_t KeyOf(const std::string &name)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : name) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc ^= 0xFFFFFFFFu;
    return crc == 0 ? -1 : static_cast<key_t>(static_cast<int32_t>(crc));
}

bool IsOwnPrivate(const ipc_perm &perm)
{
    return perm.cuid == geteuid() && perm.uid == geteuid() && perm.cgid == getegid() && perm.gid == getegid() &&
           (perm.mode & 077) == 0;
}

std::string ModuleObjectName(const char *suffix)
{
    return std::string(VARNEX_IPC_NAME_PREFIX) + ".u" + std::to_string(static_cast<unsigned long>(getuid())) +
           suffix;
}

// Holds the module's lock of the record (a one-semaphore set, free at 0)
// for as long as it lives; the process's end gives it back. A module
// process never holds it long: a wait that lasts means a stuck one.
class RecordLock {
public:
    RecordLock()
    {
        key_t key = KeyOf(ModuleObjectName("_meeting_place_mtx"));
        int id = key == -1 ? -1 : semget(key, 0, 0);
        semid_ds ds{};
        union {
            int val;
            semid_ds *buf;
        } arg{};
        arg.buf = &ds;
        if (id == -1 || semctl(id, 0, IPC_STAT, arg) != 0 || !IsOwnPrivate(ds.sem_perm))
            return;
        sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        timespec bound{5, 0};
        int rc;
        do {
            rc = semtimedop(id, take, 2, &bound);
        } while (rc == -1 && errno == EINTR);
        if (rc == 0)
            id_ = id;
    }
    ~RecordLock()
    {
        sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
        if (id_ != -1)
            semop(id_, &give, 1);
    }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;

    bool Held() const { return id_ != -1; }

private:
    int id_ = -1;
};

// The module's record of the meeting folder: an owner-only segment holding
// the folder's path, NUL-terminated, at offset 0, read under the module's
// lock so that a record being written is never taken. Only objects this
// user made and keeps to itself are used.
std::string RecordedFolder()
{
    RecordLock lock;
    if (!lock.Held())
        return {};
    key_t key = KeyOf(ModuleObjectName("_meeting_place_shm"));
    int id = key == -1 ? -1 : shmget(key, 0, 0);
    shmid_ds ds{};
    if (id == -1 || shmctl(id, IPC_STAT, &ds) != 0 || !IsOwnPrivate(ds.shm_perm))
        return {};
    void *address = shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1))
        return {};
    const char *text = static_cast<const char *>(address);
    const void *end = std::memchr(text, '\0', ds.shm_segsz);
    std::string folder = end ? std::string(text, static_cast<const char *>(end) - text) : std::string();
    shmdt(address);
    return !folder.empty() && folder[0] == '/' ? folder : std::string();
}

std::string ChooseRuntime()
{
    std::string recorded = RecordedFolder();
    if (!recorded.empty() && IsPrivateDir(recorded))
        return recorded;
    const std::string uid = std::to_string(static_cast<unsigned long>(getuid()));
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    for (std::string root : {std::string(xdg && *xdg == '/' ? xdg : ""), "/run/user/" + uid}) {
        if (!root.empty() && IsPrivateDir(root) && MakePrivateDir(root + "/varnex"))
            return root + "/varnex";
    }
    // $TMPDIR only where nobody else may rename this user's entries, as the
    // module decides.
    const char *tmp = std::getenv("TMPDIR");
    struct stat st {};
    const bool tmpUsable = tmp && *tmp == '/' && stat(tmp, &st) == 0 && S_ISDIR(st.st_mode) &&
                           (st.st_uid == geteuid() || st.st_uid == 0) &&
                           ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
    std::string fallback = tmpUsable ? tmp : "/tmp";
    while (fallback.size() > 1 && fallback.back() == '/')
        fallback.pop_back();
    fallback += "/varnex-" + uid;
    return MakePrivateDir(fallback) ? fallback : std::string();
}

} // namespace

bool ResolvePaths(EmulatorPaths *paths)
{
    std::string runtime = ChooseRuntime();
    if (runtime.empty())
        return false;
    paths->runtime = runtime;
    paths->bus = runtime + "/usb";
    paths->home = runtime + "/token-emulator";
    paths->control = paths->home + "/control";
    paths->lock = paths->home + "/lock";
    return MakePrivateDir(paths->bus) && MakePrivateDir(paths->home);
}
