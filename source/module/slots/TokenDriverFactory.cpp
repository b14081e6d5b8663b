#include "slots/TokenDriverFactory.h"

#include <mutex>

#include "drivers/CTokenK7.h"

namespace {

std::mutex g_OverrideLock;
TokenDriverFactory::Maker g_Override;

std::unique_ptr<CTokenBase> BuiltIn(uint32_t deviceType, CSlot *slot, const std::string &deviceName,
                                    bool firstProcess)
{
    switch (deviceType) {
    case 4:
        return std::make_unique<CTokenK7>(slot, deviceName, firstProcess);
    default:
        // No driver yet for the banking token (34 HID, 35 mass storage).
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
