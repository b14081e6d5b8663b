#pragma once

#include <mutex>
#include <string>

#include "pkcs11/aux_func_list.h"

// The manager's binding to the PKCS#11 module: one per process, loaded by
// the path given at its making and holding the module's two function lists.
class QXMgrCPKCS11 {
public:
    // The instance; the first call binds the module at modulePath and ends
    // the process with status 0 when that fails.
    static QXMgrCPKCS11 *getQXMgrCPKCS11Inst(const std::string &modulePath);
    // The instance when one is bound, else nullptr.
    static QXMgrCPKCS11 *Current();
    // Finalizes the module (unless Finalize ran), closes it and drops the
    // instance.
    static void removeQXMgrCPKCS11();

    explicit QXMgrCPKCS11(std::string modulePath);
    ~QXMgrCPKCS11();
    QXMgrCPKCS11(const QXMgrCPKCS11 &) = delete;
    QXMgrCPKCS11 &operator=(const QXMgrCPKCS11 &) = delete;

    bool Initialize();
    CK_FUNCTION_LIST *GetP11Func() const { return m_pFunc; }
    AUX_FUNC_LIST *GetP11AuxFunc() const { return m_pAuxFunc; }
    // C_Finalize, once: every slot-event wait in the module returns.
    void Finalize();

private:
    void Unbind();

    std::string m_modulePath;
    void *m_hPkLib = nullptr;
    CK_FUNCTION_LIST *m_pFunc = nullptr;
    AUX_FUNC_LIST *m_pAuxFunc = nullptr;
    std::once_flag m_finalized;
};
