#pragma once

#include <sys/ipc.h>

// Keys of machine-wide objects are predictable, and the creator of a System V
// object keeps every right over it whatever owner it names. So an object that
// exists already is used only when this process's user and group created it,
// still own it, and nobody else has any access. A refusal is logged.
bool IsOwnPrivateIpcObject(const ipc_perm &perm, const char *kind, int id);

// The same check on a semaphore set by id; false also when its status cannot
// be read.
bool IsOwnPrivateSemaphoreSet(int id);
