#pragma once

// The module loaded with dlopen and initialised, with one personalised
// first-model token plugged and present in its slot.
#include "BenchSupport.h"
#include "support/ModuleLoader.h"

namespace bench {

// Null when the module does not load or initialise, or the token does not
// show. The token's location goes to *location when asked for.
inline CK_FUNCTION_LIST *InitialiseWithPersonalisedToken(ModuleLoader &loader, CK_SLOT_ID slot,
                                                         std::string *location = nullptr)
{
    if (!loader.Loaded())
        return nullptr;
    const std::string plugged = Emulator().PlugPersonalised();
    if (plugged.empty() || loader->C_Initialize(nullptr) != CKR_OK)
        return nullptr;
    if (location)
        *location = plugged;
    // The device monitor attaches the token asynchronously.
    const bool present = WaitFor([&] {
        CK_SLOT_INFO info{};
        return loader->C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
    });
    return present ? loader.Functions() : nullptr;
}

} // namespace bench
