#include "slots/TokenDriverFactory.h"

#include <mutex>

#include "drivers/CTokenBase.h"

namespace {

std::mutex g_OverrideLock;
TokenDriverFactory::Maker g_Override;

std::unique_ptr<CTokenBase> BuiltIn(uint32_t deviceType, CSlot *, const std::string &, bool)
{
    switch (deviceType) {
    default:
        // The drivers of types 4, 34 and 35 are registered here as they land.
        return nullptr;
    }
}

} // namespace

std::unique_ptr<CTokenBase> TokenDriverFactory::Create(uint32_t deviceType, CSlot *slot,
                                                      const std::string &deviceName, bool firstProcess)
{
    Maker maker;
    {
        std::lock_guard<std::mutex> lock(g_OverrideLock);
        maker = g_Override;
    }
    if (maker)
        return maker(deviceType, slot, deviceName, firstProcess);
    return BuiltIn(deviceType, slot, deviceName, firstProcess);
}

void TokenDriverFactory::Override(Maker maker)
{
    std::lock_guard<std::mutex> lock(g_OverrideLock);
    g_Override = std::move(maker);
}
