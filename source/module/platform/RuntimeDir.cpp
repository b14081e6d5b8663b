/*
 * Builds per-user directory paths and refuses those that others could enter. GetRuntimeSubdir goes
 * through GetRuntimeDir, so the base is checked before a level is added, and the output string is
 * written only on success.
 */
#include "platform/RuntimeDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool IsPrivateDir(const std::string &path)
{
    struct stat st {};
    // lstat does not follow a link, so a link to a directory fails S_ISDIR below.
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool EnsurePrivateDir(const std::string &path)
{
    if (path.empty())
        return false;
    // EEXIST goes on to the check because the existing entry may be a plain file or belong to
    // another user.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return IsPrivateDir(path);
}

bool GetRuntimeDir(std::string *path)
{
    if (!path)
        return false;
    std::string dir;
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value takes the /tmp path.
    if (xdg && *xdg == '/') {
        // The base must already be the user's private directory; a shared
        // or foreign one would let others reach our FIFOs and devices.
        if (!IsPrivateDir(xdg))
            return false;
        dir = std::string(xdg) + "/varnex";
    } else {
        dir = "/tmp/varnex-" + std::to_string(static_cast<unsigned long>(getuid()));
    }
    if (!EnsurePrivateDir(dir))
        return false;
    *path = dir;
    return true;
}

bool GetRuntimeSubdir(const char *name, std::string *path)
{
    std::string base;
    if (!path || !name || !*name || !GetRuntimeDir(&base))
        return false;
    std::string dir = base + "/" + name;
    if (!EnsurePrivateDir(dir))
        return false;
    *path = dir;
    return true;
}
