// Plants a System V object where the user who starts this program will look
// for one, as another local user could: the key comes from that user's name
// for the object, then the program becomes the given user and group, creates
// the object with the given mode and may hand its owner to someone else.
//
//   ipc_planter shm|sem SUFFIX MODE UID GID [OWNER_UID OWNER_GID]
//
// Exit codes: 0 planted; 77 this process may not become UID/GID; 1 otherwise.
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ipc/IpcNames.h"
#include "support/IpcPlanter.h"

namespace {

// Room for the slot table and every slot region.
constexpr size_t kSegmentSize = 1 << 20;

union SemArg {
    int val;
    semid_ds *buf;
};

bool BecomeUser(uid_t uid, gid_t gid)
{
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

bool PlantSegment(key_t key, int mode, bool handOver, uid_t ownerUid, gid_t ownerGid)
{
    int id = shmget(key, kSegmentSize, IPC_CREAT | IPC_EXCL | mode);
    if (id == -1)
        return false;
    if (!handOver)
        return true;
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return false;
    ds.shm_perm.uid = ownerUid;
    ds.shm_perm.gid = ownerGid;
    return shmctl(id, IPC_SET, &ds) == 0;
}

bool PlantSemaphoreSet(key_t key, int mode, bool handOver, uid_t ownerUid, gid_t ownerGid)
{
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
    if (id == -1)
        return false;
    SemArg arg{};
    arg.val = 0;
    if (semctl(id, 0, SETVAL, arg) != 0)
        return false;
    // Looks used, so nobody waits for its creator to finish.
    sembuf touch = {0, 0, IPC_NOWAIT};
    if (semop(id, &touch, 1) != 0)
        return false;
    if (!handOver)
        return true;
    semid_ds ds{};
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0)
        return false;
    ds.sem_perm.uid = ownerUid;
    ds.sem_perm.gid = ownerGid;
    return semctl(id, 0, IPC_SET, arg) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 8)
        return 1;
    const std::string kind = argv[1];
    // The starting user's name, computed before becoming someone else.
    const key_t key = MakeIpcKey(IpcObjectName(argv[2]));
    const int mode = static_cast<int>(std::strtol(argv[3], nullptr, 8));
    const auto uid = static_cast<uid_t>(std::strtoul(argv[4], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[5], nullptr, 10));
    const bool handOver = argc == 8;
    const auto ownerUid = handOver ? static_cast<uid_t>(std::strtoul(argv[6], nullptr, 10)) : uid;
    const auto ownerGid = handOver ? static_cast<gid_t>(std::strtoul(argv[7], nullptr, 10)) : gid;
    if (key == -1)
        return 1;
    if (!BecomeUser(uid, gid))
        return kPlanterCannotChangeUser;
    bool planted = kind == "shm"   ? PlantSegment(key, mode, handOver, ownerUid, ownerGid)
                   : kind == "sem" ? PlantSemaphoreSet(key, mode, handOver, ownerUid, ownerGid)
                                   : false;
    return planted ? 0 : 1;
}
