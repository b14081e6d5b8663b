#pragma once

#include <cstdint>
#include <string>

#include "ipc/ServiceResult.h"

// The folder where the processes of one user meet: their FIFOs, the emulated
// bus and any other file of the module. All of them must agree on it
// whatever their environment (a desktop session with XDG_RUNTIME_DIR, a job
// from cron or `sudo -u` without), so the first process records its choice
// machine-wide (MeetingPlaceRecord) and every later one takes the recorded
// folder for as long as it is still the user's private folder.
//
// The choice, first usable wins:
//   $XDG_RUNTIME_DIR/varnex          the session's runtime directory
//   /run/user/<uid>/varnex           the one the system keeps for the user
//   <tmp>/varnex-<uid>               <tmp> is $TMPDIR when it names a
//                                    directory others cannot rename in
//                                    (TemporaryRoot), else /tmp
//   <tmp>/varnex-<uid>.XXXXXX        a fresh name, when another user took
//                                    the one before
// Every folder is a real directory (not a link), owned by the user, mode 0700.
class RuntimeDirectory {
public:
    // 0 and the meeting folder; 5 when no usable folder could be had.
    static uint32_t Get(std::string *path);

    // The choice above for the given environment, without the record
    // (xdgRuntimeDir may be null; userRoot stands for /run/user and tmpRoot
    // for the temporary folder). 0 and the path, or 5.
    static uint32_t Resolve(const char *xdgRuntimeDir, const std::string &userRoot, const std::string &tmpRoot,
                            std::string *path);

    // The temporary folder the fallback goes in: tmpdir (the value of TMPDIR,
    // may be null) when it is a directory of this user or the system's where
    // nobody else may rename or remove this user's entries (not writable by
    // others, or sticky), else /tmp.
    static std::string TemporaryRoot(const char *tmpdir);

    // A directory below the meeting folder (for example "usb"), created and
    // checked like it. 0 and the path, or 5.
    static uint32_t GetSubdirectory(const char *name, std::string *path);

    // Creates path 0700 when absent and checks it. 0, or 5.
    static uint32_t EnsurePrivateDirectory(const std::string &path);

    // True when path is a directory (not a link) owned by the user with no
    // group or other access.
    static bool IsPrivateDirectory(const std::string &path);
};
