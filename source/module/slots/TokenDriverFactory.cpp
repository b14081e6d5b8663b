/*
 * Picks the class that drives a token by its device type, unless a replacement maker is installed.
 * Create asks the replacement first and falls back to the fixed switch when there is none. The
 * mutex guards the replacement alone.
 */
#include "slots/TokenDriverFactory.h"

#include <mutex>

#include "drivers/k7/CTokenK7.h"
#include "drivers/banking/CTokent9kZRKD.h"
#include "drivers/banking/CTokent9kZRKD_HID.h"

namespace {

std::mutex g_OverrideLock;
TokenDriverFactory::Maker g_Override;

std::unique_ptr<CTokenBase> BuiltIn(uint32_t deviceType, CSlot *slot, const std::string &deviceName,
                                    bool firstProcess)
{
    switch (deviceType) {
    case 4:
        return std::make_unique<CTokenK7>(slot, deviceName, firstProcess);
    case CTokent9kZRKD_HID::kHidDeviceType:
        return std::make_unique<CTokent9kZRKD_HID>(slot, deviceName, firstProcess);
    case CTokent9kZRKD::kDeviceType:
        return std::make_unique<CTokent9kZRKD>(slot, deviceName, firstProcess);
    default:
        return nullptr;
    }
}

} // namespace

std::unique_ptr<CTokenBase> TokenDriverFactory::Create(uint32_t deviceType, CSlot *slot,
                                                      const std::string &deviceName, bool firstProcess)
{
    Maker maker;
    {
        // Copied under the lock and called outside it, so a slow maker blocks nobody and one that
        // itself calls Override does not deadlock.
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
