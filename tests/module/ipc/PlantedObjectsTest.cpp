// Machine-wide objects that another local user made under this user's names
// (the keys are predictable) are never used.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <ostream>
#include <string>

#include "ipc/CProcessMutex.h"
#include "ipc/CShareMem.h"
#include "ipc/CShareMemory.h"
#include "ipc/IpcNames.h"
#include "ipc/RuntimeDirectory.h"
#include "support/IpcModes.h"
#include "support/IpcPlanter.h"

namespace {

enum class Maker { kOtherUser, kOurUserOtherGroup, kUs };
enum class Owner { kKept, kHandedToUs, kHandedToOtherGroup };

struct PlantCase {
    const char *what;
    Maker maker;
    Owner owner;
    int mode;
    bool refused;
};

// The creator of a System V object keeps every right over it whoever it
// names as owner; only what this user and group made, own and keep to
// themselves is safe to use.
const PlantCase kCases[] = {
    {"AnotherUsersHandedToUs", Maker::kOtherUser, Owner::kHandedToUs, 0600, true},
    {"AnotherUsersOpenToAllHandedToUs", Maker::kOtherUser, Owner::kHandedToUs, 0666, true},
    {"AnotherUsersOpenToAll", Maker::kOtherUser, Owner::kKept, 0666, true},
    {"AnotherUsersPrivateToThem", Maker::kOtherUser, Owner::kKept, 0600, true},
    {"MadeUnderAnotherGroupHandedToOurs", Maker::kOurUserOtherGroup, Owner::kHandedToUs, 0600, true},
    {"OursHandedToAnotherGroup", Maker::kUs, Owner::kHandedToOtherGroup, 0600, true},
    {"OursReadableByTheGroup", Maker::kUs, Owner::kKept, 0640, true},
    {"OursAndPrivate", Maker::kUs, Owner::kKept, 0600, false},
};

IpcPlant PlantOf(const PlantCase &c, const char *kind, const std::string &suffix)
{
    IpcPlant plant{kind, suffix, c.mode, geteuid(), getegid()};
    if (c.maker == Maker::kOtherUser)
        plant.uid = kOtherUser;
    if (c.maker != Maker::kUs)
        plant.gid = kOtherGroup;
    if (c.owner != Owner::kKept) {
        plant.handOver = true;
        plant.ownerUid = geteuid();
        plant.ownerGid = c.owner == Owner::kHandedToUs ? getegid() : kOtherGroup;
    }
    return plant;
}

void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.what; }

class PlantedObject : public ::testing::TestWithParam<PlantCase> {
protected:
    // Plants under IpcObjectName(suffix); skips the test where this process
    // cannot act as another user.
    void Plant(const char *kind, const std::string &suffix)
    {
        int rc = PlantIpcObject(PlantOf(GetParam(), kind, suffix));
        if (rc == kPlanterCannotChangeUser)
            GTEST_SKIP() << "this process cannot act as another local user (it needs root outside a user "
                            "namespace), so objects planted by one cannot be made";
        ASSERT_EQ(rc, 0) << "planting failed";
        planted_ = suffix;
    }
    // For what the module keeps for the process's life once it has it (the
    // meeting place's record and lock): plants and runs the checks in a new
    // process of their own (the test binary started again for this test),
    // so that no earlier case's objects stand in for the plant. Skips the
    // test as Plant does.
    template <typename Checks>
    void PlantAndCheckInOwnProcess(const char *kind, const std::string &suffix, Checks checks)
    {
        constexpr int kCannotPlant = 77;
        int code = -1;
        planted_ = suffix; // the new process plants it; this one removes it
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const int rc = PlantIpcObject(PlantOf(GetParam(), kind, suffix));
                if (rc == kPlanterCannotChangeUser)
                    std::_Exit(kCannotPlant);
                EXPECT_EQ(rc, 0) << "planting failed";
                if (rc == 0)
                    checks();
                std::fflush(stdout);
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            [&code](int status) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            "");
        if (code == kCannotPlant)
            GTEST_SKIP() << "this process cannot act as another local user (it needs root outside a user "
                            "namespace), so objects planted by one cannot be made";
        EXPECT_EQ(code, 0) << "the checks failed in their own process (see its output above)";
    }

    // The plant goes, and so does the meeting place's record and lock that
    // the module made beside it, so that the next case plants under free
    // names.
    void TearDown() override
    {
        if (!planted_.empty())
            RemoveIpcObjects(IpcObjectName(planted_));
        RemoveIpcObjects(IpcObjectName("_meeting_place_shm"));
        RemoveIpcObjects(IpcObjectName("_meeting_place_mtx"));
    }

    std::string planted_;
};

} // namespace

TEST_P(PlantedObject, SharedSegmentIsUsedOnlyWhenOursAndPrivate)
{
    ASSERT_NO_FATAL_FAILURE(Plant("shm", "_shm"));
    if (IsSkipped())
        return;
    const std::string name = IpcObjectName("_shm");
    CShareMem segment;
    if (!GetParam().refused) {
        EXPECT_EQ(segment.Open(name), kServiceOk);
        return;
    }
    EXPECT_EQ(segment.Open(name), kServiceSystemError);
    EXPECT_EQ(segment.Create(name, 4096), kServiceExists);
    EXPECT_EQ(segment.GetAddress(), nullptr);

    // The module's areas, which live in that segment.
    CShareMemory table;
    EXPECT_NE(table.Create(IpcObjectName("_slotmgr"), 4096), kServiceOk);
    EXPECT_FALSE(table.IsOpen());
    EXPECT_EQ(CShareMem::Instance().GetAddress(), nullptr);
}

TEST_P(PlantedObject, SemaphoreSetIsUsedOnlyWhenOursAndPrivate)
{
    ASSERT_NO_FATAL_FAILURE(Plant("sem", "_test_mtx"));
    if (IsSkipped())
        return;
    const std::string name = IpcObjectName("_test_mtx");
    CProcessMutex mutex;
    if (!GetParam().refused) {
        EXPECT_EQ(mutex.Open(name), kServiceOk);
        EXPECT_NE(SysVSemOpen(name), -1);
        return;
    }
    EXPECT_EQ(mutex.Open(name), kServiceSystemError);
    EXPECT_EQ(mutex.OpenOrCreate(name), kServiceSystemError);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_EQ(mutex.Lock(), kServiceNotOpen);
    EXPECT_EQ(SysVSemOpen(name), -1);
    EXPECT_EQ(CProcessMutex::Remove(name), kServiceSystemError);
    EXPECT_EQ(SemMode(name), GetParam().mode) << "someone else's set is left alone";
}

TEST_P(PlantedObject, MeetingPlaceRecordIsUsedOnlyWhenOursAndPrivate)
{
    PlantAndCheckInOwnProcess("shm", "_meeting_place_shm", [] {
        const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string path;
        ASSERT_EQ(RuntimeDirectory::Get(&path), kServiceOk) << "a planted record never stops the module";
        EXPECT_EQ(path, runtime + "/varnex");

        // Someone else's record is neither read nor written.
        int id = shmget(MakeIpcKey(IpcObjectName("_meeting_place_shm")), 0, 0);
        ASSERT_NE(id, -1);
        const void *data = shmat(id, nullptr, SHM_RDONLY);
        ASSERT_NE(data, reinterpret_cast<void *>(-1));
        EXPECT_EQ(std::string(static_cast<const char *>(data)), GetParam().refused ? "" : path);
        shmdt(data);
    });
}

TEST_P(PlantedObject, MeetingPlaceLockNeverStopsTheModule)
{
    PlantAndCheckInOwnProcess("sem", "_meeting_place_mtx", [] {
        const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        for (int use = 0; use < 2; ++use) {
            std::string path;
            ASSERT_EQ(RuntimeDirectory::Get(&path), kServiceOk) << "use " << use;
            EXPECT_EQ(path, runtime + "/varnex");
        }
        std::string bus;
        EXPECT_EQ(RuntimeDirectory::GetSubdirectory("usb", &bus), kServiceOk);
        EXPECT_EQ(bus, runtime + "/varnex/usb");
    });
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedObject, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlantCase> &param) { return param.param.what; });
