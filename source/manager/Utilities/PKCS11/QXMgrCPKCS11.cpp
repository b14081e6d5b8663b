/*
 * Loads the PKCS#11 module, fetches its two function lists and shares them through one guarded
 * instance. Teardown runs in the opposite order: C_Finalize first, then dlclose, since the
 * function pointers lead into the loaded library.
 */
#include "QXMgrCPKCS11.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

std::mutex gInstanceMutex;
std::unique_ptr<QXMgrCPKCS11> gInstance;

[[noreturn]] void EndProcess()
{
    // _exit skips the usual flushing of stdio buffers, so it is done here.
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace

QXMgrCPKCS11 *QXMgrCPKCS11::getQXMgrCPKCS11Inst(const std::string &modulePath)
{
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance) {
        auto binding = std::make_unique<QXMgrCPKCS11>(modulePath);
        // Without its module the manager has nothing to show: it leaves
        // quietly, as when the module is not installed.
        if (!binding->Initialize())
            EndProcess();
        gInstance = std::move(binding);
    }
    return gInstance.get();
}

QXMgrCPKCS11 *QXMgrCPKCS11::Current()
{
    std::lock_guard lock(gInstanceMutex);
    return gInstance.get();
}

void QXMgrCPKCS11::removeQXMgrCPKCS11()
{
    // Declared outside the locked block so that the destructor, which finalizes and unloads the
    // module, runs after the mutex is released.
    std::unique_ptr<QXMgrCPKCS11> binding;
    {
        std::lock_guard lock(gInstanceMutex);
        binding = std::move(gInstance);
    }
}

QXMgrCPKCS11::QXMgrCPKCS11(std::string modulePath) : m_modulePath(std::move(modulePath)) {}

QXMgrCPKCS11::~QXMgrCPKCS11()
{
    if (m_pFunc)
        Finalize();
    Unbind();
}

bool QXMgrCPKCS11::Initialize()
{
    m_hPkLib = dlopen(m_modulePath.c_str(), RTLD_LAZY);
    if (!m_hPkLib)
        return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_hPkLib, "C_GetFunctionList"));
    // If C_Initialize did not succeed, m_pFunc goes back to null, which keeps the destructor from
    // finalizing.
    if (!getList || getList(&m_pFunc) != CKR_OK || !m_pFunc || m_pFunc->C_Initialize(nullptr) != CKR_OK) {
        m_pFunc = nullptr;
        Unbind();
        return false;
    }
    auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(m_hPkLib, "E_GetAuxFunctionList"));
    if (!getAux || getAux(&m_pAuxFunc) != CKR_OK || !m_pAuxFunc) {
        // m_pFunc stays set: C_Initialize has succeeded, so the destructor still owes a
        // C_Finalize.
        m_pAuxFunc = nullptr;
        return false;
    }
    return true;
}

void QXMgrCPKCS11::Finalize()
{
    std::call_once(m_finalized, [this] {
        if (m_pFunc)
            m_pFunc->C_Finalize(nullptr);
    });
}

void QXMgrCPKCS11::Unbind()
{
    m_pFunc = nullptr;
    m_pAuxFunc = nullptr;
    if (m_hPkLib)
        dlclose(m_hPkLib);
    m_hPkLib = nullptr;
}
