#pragma once

#include <string>

// The per-user runtime directory that holds the module's FIFOs and the
// emulated USB bus: $XDG_RUNTIME_DIR/varnex when XDG_RUNTIME_DIR is set
// (and is the user's own, mode 0700), else /tmp/varnex-<uid>. Each level
// the module creates is made 0700 and checked before use: a directory, not
// a link, owned by the user, with no access for group or others.

// The runtime directory, created when missing; false when it cannot be
// created or fails the checks.
bool GetRuntimeDir(std::string *path);

// A directory below the runtime directory (for example "usb"), created and
// checked like it.
bool GetRuntimeSubdir(const char *name, std::string *path);

// Creates path 0700 when missing and checks it as above.
bool EnsurePrivateDir(const std::string &path);

// True when path is a directory, not a link, owned by the user, mode 0700
// or stricter.
bool IsPrivateDir(const std::string &path);
