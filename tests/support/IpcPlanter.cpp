#include "support/IpcPlanter.h"

#include <cstdio>
#include <vector>

#include "support/SpawnedProcess.h"

int PlantIpcObject(const IpcPlant &plant)
{
    char mode[8];
    snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(plant.mode));
    std::vector<std::string> argv = {IPC_PLANTER_PATH, plant.kind, plant.suffix, mode, std::to_string(plant.uid),
                                     std::to_string(plant.gid)};
    if (plant.handOver) {
        argv.push_back(std::to_string(plant.ownerUid));
        argv.push_back(std::to_string(plant.ownerGid));
    }
    return RunProgram(argv);
}
