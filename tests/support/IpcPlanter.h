#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Test side of the planter program (IpcPlanterMain.cpp), which makes a System
// V object under this user's name for it as another local user could.

inline constexpr int kPlanterCannotChangeUser = 77;

// A user and group id that no test runs as.
inline constexpr uid_t kOtherUser = 4242;
inline constexpr gid_t kOtherGroup = 4242;

struct IpcPlant {
    const char *kind;   // "shm" (a 1 MiB segment) or "sem" (a set of one semaphore)
    std::string suffix; // the name is IpcObjectName(suffix)
    int mode;
    uid_t uid; // who creates it
    gid_t gid;
    bool handOver = false; // then gives it these owners
    uid_t ownerUid = 0;
    gid_t ownerGid = 0;
};

// The planter's exit code: 0 planted, kPlanterCannotChangeUser where this
// process may not act as another user, anything else a failure.
int PlantIpcObject(const IpcPlant &plant);
// The planter's command line for the plant, to run elsewhere.
std::vector<std::string> PlanterCommand(const IpcPlant &plant);
