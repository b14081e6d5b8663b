#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkcs11/varnex_pkcs11.h"

#include "support/SpawnedProcess.h"
#include "support/TokenEmulator.h"

// One emulated token of a model for the vendor operations' tests: a
// personalised first model ("k7"), or a banking token ("mass", "hid") whose
// index file holds an empty store. Returns its location, empty on failure.
inline std::string PlugStoreToken(TokenEmulator &emulator, const std::string &model, const std::string &location)
{
    if (model == "k7")
        return emulator.PlugPersonalised(location);
    const std::string plugged = emulator.Plug(model, location);
    if (plugged.empty())
        return {};
    const std::string image = std::string(VARNEX_TEST_BINARY_DIR) + "/aux-index-" + std::to_string(getpid());
    const bool written =
        RunProgram({WRITE_STORE_INDEX, image}) == 0 && emulator.Run({"write-file", plugged, "A001", image}) == 0;
    unlink(image.c_str());
    // A module already running may have read the token before its store was
    // written: plugged again, the card (kept in its state file) comes with it.
    if (!written || !emulator.Unplug(plugged))
        return {};
    return emulator.Plug(model, plugged);
}

// Whether the slot stops listing a token within 10 s (after an unplug).
inline bool TokenLeaves(CK_FUNCTION_LIST *module, CK_SLOT_ID slotId)
{
    for (int i = 0; i < 200; ++i) {
        CK_SLOT_INFO slot{};
        if (module->C_GetSlotInfo(slotId, &slot) == CKR_OK && !(slot.flags & CKF_TOKEN_PRESENT))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
