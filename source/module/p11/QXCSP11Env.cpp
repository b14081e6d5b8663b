#include "p11/QXCSP11Env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "BuildSettings.h"
#include "store/InitialUserCredential.h"

namespace {
// Set while the one-time start has run or is running; set and cleared under
// the environment's creation lock.
std::atomic<bool> g_Started{false};
// Set once a start has succeeded: from then on no call needs the creation
// lock, so no entry point waits on it while it holds a slot.
std::atomic<bool> g_Running{false};
QXCSP11Env *g_Env = nullptr;
pid_t g_EnvOwner = 0;

// The environment is never destroyed: threads of the application may still
// be inside the module while the process exits. At exit the owning process
// stops the monitor and leaves the channel; a child forked from it inherits
// a copy without the threads and must not shut its parent's objects down.
void ShutDownAtExit()
{
    if (getpid() == g_EnvOwner)
        g_Env->Shutdown();
}

} // namespace

QXCSP11Env *QXCSP11Env::Create()
{
    auto *env = new QXCSP11Env();
    g_Env = env;
    g_EnvOwner = getpid();
    std::atexit(ShutDownAtExit);
    return env;
}

QXCSP11Env *QXCSP11Env::Instance()
{
    // A constructor that throws leaves this unset, and the next call tries
    // again.
    static QXCSP11Env *const instance = Create();
    QXCSP11Env &env = *instance;
    if (g_Running.load(std::memory_order_acquire))
        return &env;
    ThreadMutexHolder hold(env.creationLock_);
    if (!g_Started) {
        // Set before the start: the start's own call tree comes back here on
        // this thread and must not start a second time.
        g_Started = true;
        if (env.Init())
            g_Running.store(true, std::memory_order_release);
        else
            g_Started = false;
    }
    return &env;
}

bool QXCSP11Env::IsRunning() { return g_Running.load(std::memory_order_acquire); }

QXCSP11Env::~QXCSP11Env() { Shutdown(); }

void QXCSP11Env::Shutdown()
{
    // The monitor first, so that no device callback runs into what follows.
    slotManager_.StopMonitor();
    slotManager_.Shutdown();
}

bool QXCSP11Env::Init()
{
    if (p11Env_.CreateMutex() != CKR_OK)
        return false;
    if (!LoadSettings())
        SetDefaultSettings();
    static const uint8_t kInitialUserCredential[] = {VARNEX_INITIAL_USER_CREDENTIAL_BYTES};
    static_assert(sizeof kInitialUserCredential == kInitialUserCredentialLength);
    SetInitialUserCredential(kInitialUserCredential, sizeof kInitialUserCredential);
    if (slotManager_.Init() != 0)
        return false;
    if (slotManager_.StartMonitor() != 0)
        return false;
    sessionManager_.Init();
    return true;
}

bool QXCSP11Env::LoadSettings()
{
    SetDefaultSettings();
    return true;
}

void QXCSP11Env::SetDefaultSettings()
{
    settings_.LanguageId = 2052;
    settings_.RemovalHookFlag = 0;
    settings_.Reserved1 = 1;
    settings_.Reserved2 = ~0ull;
    settings_.Reserved3 = ~0ull;
    settings_.Reserved4 = 4;
    settings_.Reserved5 = 0;
    settings_.Reserved6 = 0;
}
