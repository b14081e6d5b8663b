#pragma once

#include <cstdint>
#include <string>

#include "ipc/ServiceResult.h"

// The per-user runtime directory where the module keeps its FIFOs, the
// emulated bus and any other file: $XDG_RUNTIME_DIR/varnex when the runtime
// directory is set, owned by the user and mode 0700; otherwise
// /tmp/varnex-<uid>. Every directory is created 0700 and checked (a real
// directory, not a link, owned by the user, no access for others) before use.
class RuntimeDirectory {
public:
    // 0 and the path; 5 when no usable directory could be had.
    static uint32_t Get(std::string *path);

    // Get with the runtime directory value and the fallback root given
    // (xdgRuntimeDir may be null).
    static uint32_t Resolve(const char *xdgRuntimeDir, const std::string &fallbackRoot, std::string *path);

    // A directory below the runtime directory (for example "usb"), created
    // and checked like it. 0 and the path, or 5.
    static uint32_t GetSubdirectory(const char *name, std::string *path);

    // Creates path 0700 when absent and checks it. 0, or 5.
    static uint32_t EnsurePrivateDirectory(const std::string &path);

    // True when path is a directory (not a link) owned by the user with no
    // group or other access.
    static bool IsPrivateDirectory(const std::string &path);
};
