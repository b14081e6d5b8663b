#include "Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

} // namespace

bool ResolvePaths(EmulatorPaths *paths)
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string runtime;
    if (xdg && *xdg == '/') {
        if (!IsPrivateDir(xdg))
            return false;
        runtime = std::string(xdg) + "/varnex";
    } else {
        runtime = "/tmp/varnex-" + std::to_string(static_cast<unsigned long>(getuid()));
    }
    if (!MakePrivateDir(runtime))
        return false;
    paths->runtime = runtime;
    paths->bus = runtime + "/usb";
    paths->home = runtime + "/token-emulator";
    paths->control = paths->home + "/control";
    paths->lock = paths->home + "/lock";
    return MakePrivateDir(paths->bus) && MakePrivateDir(paths->home);
}
