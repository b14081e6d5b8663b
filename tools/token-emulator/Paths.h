#pragma once

#include <string>

// Where the emulator lives: the same per-user runtime directory as the
// module's ($XDG_RUNTIME_DIR/varnex, else /tmp/varnex-<uid>), each level
// 0700, owned by the user and not a link.
struct EmulatorPaths {
    std::string runtime;   // the runtime directory
    std::string bus;       // <runtime>/usb: one socket per plugged token
    std::string home;      // <runtime>/token-emulator: control socket, lock, default states
    std::string control;   // <home>/control
    std::string lock;      // <home>/lock
};

bool ResolvePaths(EmulatorPaths *paths);
bool IsPrivateDir(const std::string &path);
