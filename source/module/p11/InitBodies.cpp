#include <chrono>
#include <mutex>
#include <thread>

#include "ipc/CProcessMutex.h"
#include "p11/Impl.h"
#include "ipc/IpcNames.h"
#include "p11/QXCSP11Env.h"

namespace {

// Every call's arguments are checked; only the first accepted ones are
// recorded.
std::mutex g_ArgsLock;
bool g_ArgsAccepted = false;

// Returns once the watching process's device monitor has registered its
// notifications and announced the devices already plugged in.
CK_RV WaitForMonitorRunComplete()
{
    CProcessMutex runComplete;
    std::string name = IpcObjectName(kMonitorRunCompleteSuffix);
    uint32_t rc = runComplete.Open(name);
    for (int reopen = 0; rc == kServiceNotFound && reopen < 4; ++reopen) {
        rc = runComplete.Open(name);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rc != kServiceOk)
        return CKR_GENERAL_ERROR;
    if (runComplete.Lock() != kServiceOk)
        return CKR_GENERAL_ERROR;
    runComplete.Unlock();
    return CKR_OK;
}

} // namespace

CK_RV ImplInitialize(CK_VOID_PTR pInitArgs)
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    CK_RV rv = WaitForMonitorRunComplete();
    if (rv != CKR_OK)
        return rv;
    // What the watcher reported reaches this process's slots by message,
    // on the listener's time: the library is initialised only once they
    // hold every token the shared table lists.
    if (QXCSP11Env::IsRunning() && !env->GetP11Env()->IsInitialized())
        env->GetSlotManager()->CatchUpWithTable();
    const auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs);
    // Refused arguments count no initialisation, also in a library that
    // is initialised already: one C_Finalize must still end it.
    if (rv = CP11Env::CheckInitArgs(args); rv != CKR_OK)
        return rv;
    {
        std::lock_guard<std::mutex> lock(g_ArgsLock);
        if (!g_ArgsAccepted) {
            rv = env->GetP11Env()->ParseInitArgs(args);
            if (rv != CKR_OK)
                return rv;
            g_ArgsAccepted = true;
        }
    }
    LockP11EnvHolder hold(env->GetP11Env());
    rv = env->GetP11Env()->IncInitCount();
    if (rv == CKR_OK)
        env->GetSlotManager()->ClearFinalizing();
    return rv;
}

CK_RV ImplFinalize(CK_VOID_PTR pReserved)
{
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    QXCSP11Env *env = QXCSP11Env::Instance();
    if (!env->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    env->GetSlotManager()->Finalize();
    CK_RV rv;
    {
        LockP11EnvHolder hold(env->GetP11Env());
        rv = env->GetP11Env()->DecInitCount();
    }
    // The end of the library's use ends the process's logins.
    if (rv == CKR_OK && !env->GetP11Env()->IsInitialized())
        env->GetSlotManager()->EndLogins();
    return rv;
}
