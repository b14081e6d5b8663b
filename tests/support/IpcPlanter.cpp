/*
 * Turns an IpcPlant into the planter's command line and runs it as a separate program, so the
 * change of user happens there and the test process keeps its own identity.
 */
#include "support/IpcPlanter.h"

#include <cstdio>

#include "support/SpawnedProcess.h"

std::vector<std::string> PlanterCommand(const IpcPlant &plant)
{
    char mode[8];
    // The planter parses the mode as octal, so 0600 is passed as "600".
    snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(plant.mode));
    std::vector<std::string> argv = {IPC_PLANTER_PATH, plant.kind, plant.suffix, mode, std::to_string(plant.uid),
                                     std::to_string(plant.gid)};
    if (plant.handOver) {
        argv.push_back(std::to_string(plant.ownerUid));
        argv.push_back(std::to_string(plant.ownerGid));
    }
    return argv;
}

int PlantIpcObject(const IpcPlant &plant) { return RunProgram(PlanterCommand(plant)); }
