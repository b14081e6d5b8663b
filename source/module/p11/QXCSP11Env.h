#pragma once

#include <cstdint>

#include "core/IniProfile.h"
#include "p11/P11Env.h"
#include "ipc/ThreadMutex.h"
#include "session/CP11SessionManager.h"
#include "slots/CSlotManager.h"

#pragma pack(push, 1)
struct DefaultSettings {
    uint64_t LanguageId;
    uint8_t RemovalHookFlag;
    uint8_t Reserved1;
    uint64_t Reserved2;
    uint64_t Reserved3;
    uint64_t Reserved4;
    uint8_t Reserved5;
    uint8_t Reserved6;
};
#pragma pack(pop)

// The one module environment of a process: library state, slot manager and
// session manager. Built by the first entry point that needs it, started
// once, destroyed only at process exit.
class QXCSP11Env {
public:
    static QXCSP11Env *Instance();
    // Whether the environment has started; asks without starting it.
    static bool IsRunning();

    virtual ~QXCSP11Env();
    QXCSP11Env(const QXCSP11Env &) = delete;
    QXCSP11Env &operator=(const QXCSP11Env &) = delete;

    ThreadMutex &GetMutex() { return creationLock_; }
    CP11Env *GetP11Env() { return &p11Env_; }
    CSlotManager *GetSlotManager() { return &slotManager_; }
    CP11SessionManager *GetSessionManager() { return &sessionManager_; }
    const DefaultSettings &Settings() const { return settings_; }

    bool Init();
    // The process's exit (see CSlotManager::Shutdown); destroys nothing.
    void Shutdown();
    bool LoadSettings();
    void SetDefaultSettings();

private:
    QXCSP11Env() = default;
    static QXCSP11Env *Create();

    ThreadMutex creationLock_;
    CP11Env p11Env_;
    CSlotManager slotManager_;
    CP11SessionManager sessionManager_;
    IniProfile profile_;
    DefaultSettings settings_{};
};
