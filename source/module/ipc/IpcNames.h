#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Machine-wide objects (System V semaphores and segments) are known by text
// names. Every name starts with the configured prefix followed by the user
// id, so that one user's processes meet on the same objects and no other
// user's processes ever see them.

// The System V key of a name: its CRC-32 as a signed number. -1 means the
// name has no key (empty, or CRC 0).
key_t MakeIpcKey(std::string_view name);

// Configured prefix + ".u<uid>": the start of every machine-wide name.
const std::string &IpcNamePrefix();

// IpcNamePrefix() immediately followed by suffix.
std::string IpcObjectName(std::string_view suffix);

// Permissions of every machine-wide object: owner only.
inline constexpr int kIpcPermissions = 0600;
