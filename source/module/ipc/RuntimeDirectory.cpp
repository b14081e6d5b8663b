#include "ipc/RuntimeDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ipc/IpcWarning.h"
#include "ipc/MeetingPlaceRecord.h"
#include "ipc/ServiceResult.h"

namespace {

bool IsPrivate(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 && (st.st_mode & 0700) == 0700;
}

// Checks a directory through a descriptor opened without following links,
// so the checked directory is the one in place. One this process has just
// created gets exactly 0700, whatever the file-creation mask took away.
uint32_t CheckDirectory(const std::string &path, bool created)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return kServiceSystemError;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && created && st.st_uid == geteuid() && (st.st_mode & 0777) != 0700)
        ok = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
    close(fd);
    return ok && IsPrivate(st) ? kServiceOk : kServiceSystemError;
}

std::string UidText() { return std::to_string(static_cast<unsigned long>(getuid())); }

// What stands where a folder of ours should be, for the log.
std::string Describe(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    return "owner " + std::to_string(static_cast<unsigned long>(st.st_uid)) + ", mode " +
           std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
           std::to_string(st.st_mode & 7);
}

// A folder nobody else can have made: mkdtemp picks a fresh name and
// creates it exclusively.
uint32_t MakeFreshDirectory(const std::string &stem, std::string *path)
{
    std::vector<char> name(stem.begin(), stem.end());
    for (char c : std::string(".XXXXXX"))
        name.push_back(c);
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return kServiceSystemError;
    std::string made(name.data());
    if (CheckDirectory(made, true) != kServiceOk) {
        rmdir(made.c_str());
        return kServiceSystemError;
    }
    *path = made;
    return kServiceOk;
}

uint32_t ChooseForThisEnvironment(std::string *path)
{
    return RuntimeDirectory::Resolve(std::getenv("XDG_RUNTIME_DIR"), "/run/user", RuntimeDirectory::TemporaryRoot(std::getenv("TMPDIR")), path);
}

// Never destroyed: the module's threads may look for the folder until the
// process has ended.
struct MeetingPlace {
    std::mutex lock;
    MeetingPlaceRecord record;
    // Used only when the record cannot be had: this process's own choice,
    // kept for its life so that all its parts agree at least.
    std::string ownChoice;
};

MeetingPlace &TheMeetingPlace()
{
    static MeetingPlace *const place = new MeetingPlace;
    return *place;
}

} // namespace

bool RuntimeDirectory::IsPrivateDirectory(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && IsPrivate(st);
}

uint32_t RuntimeDirectory::EnsurePrivateDirectory(const std::string &path)
{
    bool created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return kServiceSystemError;
    return CheckDirectory(path, created);
}

std::string RuntimeDirectory::TemporaryRoot(const char *tmpdir)
{
    struct stat st {};
    if (tmpdir == nullptr || tmpdir[0] != '/' || stat(tmpdir, &st) != 0 || !S_ISDIR(st.st_mode))
        return "/tmp";
    // Whoever may rename entries there could swap the folder for a link
    // between its check and its use.
    const bool safeOwner = st.st_uid == geteuid() || st.st_uid == 0;
    const bool othersMayRename = (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!safeOwner || othersMayRename)
        return "/tmp";
    std::string root = tmpdir;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

uint32_t RuntimeDirectory::Resolve(const char *xdgRuntimeDir, const std::string &userRoot, const std::string &tmpRoot,
                                   std::string *path)
{
    if (path == nullptr)
        return kServiceBadArgument;
    std::vector<std::string> roots;
    if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/')
        roots.emplace_back(xdgRuntimeDir);
    roots.push_back(userRoot + "/" + UidText());
    for (const std::string &root : roots) {
        std::string dir = root + "/varnex";
        if (IsPrivateDirectory(root) && EnsurePrivateDirectory(dir) == kServiceOk) {
            *path = dir;
            return kServiceOk;
        }
    }
    std::string fallback = tmpRoot + "/varnex-" + UidText();
    if (EnsurePrivateDirectory(fallback) == kServiceOk) {
        *path = fallback;
        return kServiceOk;
    }
    // Someone else may have made the fixed name first: the module takes a
    // folder of its own rather than failing every call.
    std::string found = Describe(fallback);
    std::string fresh;
    if (MakeFreshDirectory(fallback, &fresh) != kServiceOk) {
        LogIpcWarning("%s is not this user's private folder (%s) and no fresh folder could be made beside it",
                      fallback.c_str(), found.c_str());
        return kServiceSystemError;
    }
    LogIpcWarning("%s is not this user's private folder (%s); using %s", fallback.c_str(), found.c_str(),
                  fresh.c_str());
    *path = fresh;
    return kServiceOk;
}

uint32_t RuntimeDirectory::Get(std::string *path)
{
    if (path == nullptr)
        return kServiceBadArgument;
    MeetingPlace &place = TheMeetingPlace();
    std::lock_guard<std::mutex> hold(place.lock);
    if (place.record.Open() == kServiceOk && place.record.Mutex().Lock() == kServiceOk) {
        ProcessMutexHolder holdRecord(&place.record.Mutex());
        // Checked on every use: the folder may have gone (a session's runtime
        // directory ends with it) or been replaced.
        std::string recorded = place.record.ReadLocked();
        if (!recorded.empty() && IsPrivateDirectory(recorded)) {
            *path = recorded;
            return kServiceOk;
        }
        std::string chosen;
        if (ChooseForThisEnvironment(&chosen) != kServiceOk)
            return kServiceSystemError;
        if (!recorded.empty())
            LogIpcWarning("the recorded meeting folder %s is not this user's private folder (%s); meeting in %s",
                          recorded.c_str(), Describe(recorded).c_str(), chosen.c_str());
        if (!place.record.WriteLocked(chosen))
            LogIpcWarning("the meeting folder %s is too long to record", chosen.c_str());
        *path = chosen;
        return kServiceOk;
    }
    if (place.ownChoice.empty() || !IsPrivateDirectory(place.ownChoice)) {
        if (ChooseForThisEnvironment(&place.ownChoice) != kServiceOk) {
            place.ownChoice.clear();
            return kServiceSystemError;
        }
        LogIpcWarning("the meeting folder cannot be recorded; this process alone uses %s", place.ownChoice.c_str());
    }
    *path = place.ownChoice;
    return kServiceOk;
}

uint32_t RuntimeDirectory::GetSubdirectory(const char *name, std::string *path)
{
    std::string base;
    if (!name || !*name || std::strchr(name, '/') || Get(&base) != kServiceOk)
        return kServiceSystemError;
    std::string dir = base + "/" + name;
    if (EnsurePrivateDirectory(dir) != kServiceOk)
        return kServiceSystemError;
    *path = dir;
    return kServiceOk;
}
