#include "ipc/RuntimeDirectory.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ipc/ServiceResult.h"

namespace {

bool IsPrivate(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 && (st.st_mode & 0700) == 0700;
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
    // Checked through a descriptor opened without following links, so the
    // checked directory is the one in place.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return kServiceSystemError;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && created && st.st_uid == geteuid() && (st.st_mode & 0777) != 0700) {
        // The file-creation mask may have taken bits away; set them exactly.
        ok = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
    }
    close(fd);
    return ok && IsPrivate(st) ? kServiceOk : kServiceSystemError;
}

uint32_t RuntimeDirectory::Resolve(const char *xdgRuntimeDir, const std::string &fallbackRoot, std::string *path)
{
    if (path == nullptr)
        return kServiceBadArgument;
    if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/' && IsPrivateDirectory(xdgRuntimeDir)) {
        std::string dir = std::string(xdgRuntimeDir) + "/varnex";
        if (EnsurePrivateDirectory(dir) == kServiceOk) {
            *path = dir;
            return kServiceOk;
        }
    }
    std::string dir = fallbackRoot + "/varnex-" + std::to_string(static_cast<unsigned long>(getuid()));
    if (EnsurePrivateDirectory(dir) != kServiceOk)
        return kServiceSystemError;
    *path = dir;
    return kServiceOk;
}

uint32_t RuntimeDirectory::Get(std::string *path)
{
    return Resolve(getenv("XDG_RUNTIME_DIR"), "/tmp", path);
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
