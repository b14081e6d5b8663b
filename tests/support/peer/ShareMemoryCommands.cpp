// Shared-memory area and process-mutex commands of the peer. Areas and
// mutexes are named by suffix; the peer puts the user's IPC prefix in front.
#include <map>
#include <memory>
#include <string>

#include "PeerCommands.h"
#include "ipc/CProcessMutex.h"
#include "ipc/CShareMemory.h"
#include "ipc/IpcNames.h"

namespace {

// The objects outlive the command that made them, so an area opened or locked by one line is still
// open or locked for the next.
std::map<std::string, std::unique_ptr<CShareMemory>> &Areas()
{
    static std::map<std::string, std::unique_ptr<CShareMemory>> areas;
    return areas;
}

CShareMemory &Area(const std::string &suffix)
{
    // Indexing inserts a null entry for a new suffix, which is filled at once. A command on a
    // suffix never opened therefore works on a fresh, unopened object and answers with whatever
    // code that object gives.
    auto &slot = Areas()[suffix];
    if (!slot)
        slot = std::make_unique<CShareMemory>();
    return *slot;
}

// Unlike areas, entries here can stay null: only mutex-lock fills them.
std::map<std::string, std::unique_ptr<CProcessMutex>> &Mutexes()
{
    static std::map<std::string, std::unique_ptr<CProcessMutex>> mutexes;
    return mutexes;
}

// Result codes travel as decimal words behind "ok", so a failed operation still answers "ok" with
// a nonzero code; "err" is kept for bad usage, ranges outside the area and a lock that read or
// write could not take.
std::string Code(uint32_t rc) { return std::to_string(rc); }

PeerCommand g_create("shm-create", [](const PeerArgs &args) {
    long long size = 0;
    if (args.size() != 2 || !PeerNumber(args, 1, &size) || size < 0)
        return PeerErr("usage: shm-create SUFFIX SIZE");
    return PeerOk({Code(Area(args[0]).Create(IpcObjectName(args[0]), static_cast<uint64_t>(size)))});
});

PeerCommand g_open("shm-open", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: shm-open SUFFIX");
    return PeerOk({Code(Area(args[0]).Open(IpcObjectName(args[0])))});
});

// Writes TEXT at OFFSET of the area's data under the area lock.
PeerCommand g_write("shm-write", [](const PeerArgs &args) {
    long long offset = 0;
    if (args.size() != 3 || !PeerNumber(args, 1, &offset) || offset < 0)
        return PeerErr("usage: shm-write SUFFIX OFFSET TEXT");
    CShareMemory &area = Area(args[0]);
    // The end may touch the size but not pass it: in a 16-byte area, offset 12 takes "abcd" (12 +
    // 4 = 16) and refuses "abcde".
    if (!area.IsOpen() || static_cast<uint64_t>(offset) + args[2].size() > area.GetSize())
        return PeerErr("out-of-area");
    if (area.Lock() != 0)
        return PeerErr("lock");
    // Built only after Lock has succeeded, so the failure path above never reaches the holder.
    ShareMemoryLockHolder hold(&area);
    std::copy(args[2].begin(), args[2].end(), area.GetData() + offset);
    // Flushed while the holder is still in scope, as part of the locked section.
    area.Flush();
    return PeerOk({"0"});
});

PeerCommand g_read("shm-read", [](const PeerArgs &args) {
    long long offset = 0, length = 0;
    if (args.size() != 3 || !PeerNumber(args, 1, &offset) || !PeerNumber(args, 2, &length) || offset < 0 ||
        length < 0)
        return PeerErr("usage: shm-read SUFFIX OFFSET LENGTH");
    CShareMemory &area = Area(args[0]);
    if (!area.IsOpen() || static_cast<uint64_t>(offset + length) > area.GetSize())
        return PeerErr("out-of-area");
    if (area.Lock() != 0)
        return PeerErr("lock");
    ShareMemoryLockHolder hold(&area);
    std::string text(reinterpret_cast<const char *>(area.GetData() + offset), static_cast<size_t>(length));
    // Answers are split at blanks and end at a line break, so such bytes would break the word
    // apart. The bytes "a b" followed by a zero come back as "a.b.".
    for (char &c : text) {
        if (c <= ' ' || c >= 0x7F)
            c = '.';
    }
    return PeerOk({text});
});

// No holder here: the lock is meant to stay taken after the answer, until shm-unlock names the
// same suffix.
PeerCommand g_lock("shm-lock", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: shm-lock SUFFIX");
    return PeerOk({Code(Area(args[0]).Lock())});
});

PeerCommand g_unlock("shm-unlock", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: shm-unlock SUFFIX");
    return PeerOk({Code(Area(args[0]).Unlock())});
});

PeerCommand g_format("shm-format", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: shm-format SUFFIX");
    return PeerOk({Code(Area(args[0]).Format())});
});

PeerCommand g_clear("shm-clear", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: shm-clear SUFFIX");
    return PeerOk({Code(Area(args[0]).Clear())});
});

// The closed object stays in the table, so a later shm-open or shm-create of this suffix uses it
// again.
PeerCommand g_closeArea("shm-close", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: shm-close SUFFIX");
    return PeerOk({Code(Area(args[0]).Close())});
});

// Opens (or creates) the process mutex IPC prefix + SUFFIX and locks it.
PeerCommand g_mutexLock("mutex-lock", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: mutex-lock SUFFIX");
    auto &mutex = Mutexes()[args[0]];
    if (!mutex)
        mutex = std::make_unique<CProcessMutex>();
    // Runs on every mutex-lock, also when the object exists from an earlier one. Lock is tried
    // only if this gave 0, so the code answered belongs to the first step that failed.
    uint32_t rc = mutex->OpenOrCreate(IpcObjectName(args[0]));
    if (rc == 0)
        rc = mutex->Lock();
    return PeerOk({Code(rc)});
});

PeerCommand g_mutexUnlock("mutex-unlock", [](const PeerArgs &args) {
    // For an unknown suffix the lookup leaves a null entry behind, which a later mutex-lock fills.
    if (args.size() != 1 || !Mutexes()[args[0]])
        return PeerErr("usage: mutex-unlock SUFFIX (after mutex-lock)");
    return PeerOk({Code(Mutexes()[args[0]]->Unlock())});
});

} // namespace
