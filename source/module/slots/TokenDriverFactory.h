#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CSlot;
class CTokenBase;

// Builds the driver for a device type reported by the device monitor
// (4 control-pipe token, 34 banking token over HID, 35 over mass storage).
// Null for a type without a driver.
class TokenDriverFactory {
public:
    using Maker = std::function<std::unique_ptr<CTokenBase>(uint32_t deviceType, CSlot *slot,
                                                            const std::string &deviceName, bool firstProcess)>;

    static std::unique_ptr<CTokenBase> Create(uint32_t deviceType, CSlot *slot, const std::string &deviceName,
                                              bool firstProcess);

    // Replaces the factory (tests put a fake token behind a slot); an empty
    // maker restores the built-in one.
    static void Override(Maker maker);
};
