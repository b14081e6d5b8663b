#include "Paths.h"

#include <sys/ipc.h>
#include <sys/shm.h>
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

// The module's record of the meeting folder: an owner-only segment holding
// the folder's path, NUL-terminated, at offset 0. Only a segment this user
// made and keeps to itself is read.
std::string RecordedFolder()
{
    const std::string name = std::string(VARNEX_IPC_NAME_PREFIX) + ".u" +
                             std::to_string(static_cast<unsigned long>(getuid())) + "_meeting_place_shm";
    key_t key = KeyOf(name);
    int id = key == -1 ? -1 : shmget(key, 0, 0);
    shmid_ds ds{};
    if (id == -1 || shmctl(id, IPC_STAT, &ds) != 0)
        return {};
    const ipc_perm &perm = ds.shm_perm;
    if (perm.cuid != geteuid() || perm.uid != geteuid() || perm.cgid != getegid() || perm.gid != getegid() ||
        (perm.mode & 077) != 0)
        return {};
    void *address = shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1))
        return {};
    const char *text = static_cast<const char *>(address);
    // The module writes it under its own lock: a read is taken once two in
    // a row agree.
    std::string folder, again;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const void *end = std::memchr(text, '\0', ds.shm_segsz);
        again = end ? std::string(text, static_cast<const char *>(end) - text) : std::string();
        if (attempt > 0 && again == folder)
            break;
        folder = again;
    }
    shmdt(address);
    return folder == again && !folder.empty() && folder[0] == '/' ? folder : std::string();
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
    const char *tmp = std::getenv("TMPDIR");
    struct stat st {};
    const bool tmpUsable = tmp && *tmp == '/' && stat(tmp, &st) == 0 && S_ISDIR(st.st_mode);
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
