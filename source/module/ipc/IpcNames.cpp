/*
 * Builds machine-wide names from the prefix, user id and a suffix, and turns a finished name into
 * its System V key.
 */
#include "ipc/IpcNames.h"

#include <unistd.h>

#include "core/CCRC32.h"
#include "core/ModuleConfig.h"

key_t MakeIpcKey(std::string_view name)
{
    // Never destroyed: the module's threads build names until the process
    // has ended.
    static const CCRC32 *const crc = new CCRC32;
    uint32_t value = crc->Calculate(name);
    // Key 0 is IPC_PRIVATE, which would make a new object on each call instead of finding the
    // shared one.
    if (value == 0)
        return -1;
    return static_cast<key_t>(static_cast<int32_t>(value));
}

const std::string &IpcNamePrefix()
{
    static const std::string *const prefix = new std::string(
        std::string(g_ModuleConfig.IpcNamePrefix) + ".u" + std::to_string(static_cast<unsigned long>(getuid())));
    return *prefix;
}

std::string IpcObjectName(std::string_view suffix)
{
    std::string name = IpcNamePrefix();
    name.append(suffix);
    return name;
}
