#pragma once

// The module's settings profile. Created and destroyed with the module
// environment; nothing loads or reads it.
class IniProfile {
public:
    IniProfile() = default;
    virtual ~IniProfile() = default;
};
