#pragma once

#include <string>

// Where the emulator lives: the folder where the module's processes of this
// user meet, so that they see its tokens whatever the environment each was
// started with. That is the folder the module has recorded machine-wide
// while it is still the user's private folder; without a record, the first
// private one of $XDG_RUNTIME_DIR/varnex, /run/user/<uid>/varnex and
// ${TMPDIR:-/tmp}/varnex-<uid> (TMPDIR only where others cannot rename
// entries), which is where the module's first process will meet too. Each level is 0700, owned by the user and not a link.
struct EmulatorPaths {
    std::string runtime;   // the meeting folder
    std::string bus;       // <runtime>/usb: one socket per plugged token
    std::string home;      // <runtime>/token-emulator: control socket, lock, default states
    std::string control;   // <home>/control
    std::string lock;      // <home>/lock
};

bool ResolvePaths(EmulatorPaths *paths);
bool IsPrivateDir(const std::string &path);
