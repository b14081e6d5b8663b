/*
 * Binds a PKCS#11 module at run time and blocks in its slot wait, starting the manager program
 * when an inserted token answers with a known state word. init() must come before startMonitor(),
 * because it fills the two function tables that the wait loop and _OnTokenInsert call through.
 * Started managers are kept as process ids and collected without blocking, on later slot events
 * and in the destructor.
 */
#include "Monitor.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

extern char **environ;

namespace {

// The answers with which the module recognises the banking application, as
// the 4 bytes read on a little-endian host.
constexpr uint32_t kBankingStateWords[] = {0x8003, 0x1400};

} // namespace

Monitor::Monitor(std::string modulePath, std::string managerPath)
    : m_modulePath(std::move(modulePath)), m_managerPath(std::move(managerPath))
{
}

Monitor::~Monitor()
{
    reapChildren();
    if (m_hLib)
        dlclose(m_hLib);
}

void Monitor::init()
{
    loadLibrary();
}

void Monitor::loadLibrary()
{
    m_hLib = dlopen(m_modulePath.c_str(), RTLD_LAZY);
    if (!m_hLib) {
        // _exit does not flush stdio and skips exit handlers, so the flush comes first.
        std::fflush(nullptr);
        ::_exit(0);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_hLib, "C_GetFunctionList"));
    auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(m_hLib, "E_GetAuxFunctionList"));
    if (!getList || getList(&m_pFunc) != CKR_OK || !getAux || getAux(&m_pAuxFunc) != CKR_OK) {
        // Binding is all or nothing: if either table is missing, both pointers go back to null,
        // and startMonitor then returns at once.
        m_pFunc = nullptr;
        m_pAuxFunc = nullptr;
        dlclose(m_hLib);
        m_hLib = nullptr;
    }
}

void Monitor::startMonitor()
{
    if (!m_pFunc)
        return;
    const CK_RV rv = m_pFunc->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return;
    CK_SLOT_ID slotId = 0;
    while (m_pFunc->C_WaitForSlotEvent(0, &slotId, nullptr) == CKR_OK) {
        reapChildren();
        CK_SLOT_INFO info;
        std::memset(&info, 0, sizeof info);
        // Removals end the wait too, so only a slot that now holds a token goes on.
        if (m_pFunc->C_GetSlotInfo(slotId, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT))
            _OnTokenInsert(slotId);
    }
}

bool Monitor::_OnTokenInsert(CK_SLOT_ID slotId)
{
    if (!m_pFunc || !m_pAuxFunc || !m_pAuxFunc->E_GetTokenStateWord)
        return false;
    CK_BYTE bytes[4] = {0, 0, 0, 0};
    const CK_RV rv = m_pAuxFunc->E_GetTokenStateWord(slotId, bytes);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return false;
    // The first byte is the lowest: 03 80 00 00 gives 0x8003. The cast keeps a top byte of 0x80 or
    // more out of the sign bit of int.
    const uint32_t word = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    if (std::find(std::begin(kBankingStateWords), std::end(kBankingStateWords), word) !=
        std::end(kBankingStateWords))
        launchManager();
    return true;
}

// The manager by its path, no shell; a running manager brings itself to the
// front and the new one ends.
void Monitor::launchManager()
{
    char *argv[] = {m_managerPath.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, m_managerPath.c_str(), nullptr, nullptr, argv, environ) == 0) {
        m_children.push_back(pid);
        ++m_launches;
    }
}

void Monitor::reapChildren()
{
    std::erase_if(m_children, [](pid_t pid) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // 0 means still running and keeps the entry; a negative result means no such child is left
        // to wait for.
        return r == pid || r < 0;
    });
}
