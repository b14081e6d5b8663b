#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkcs11/aux_func_list.h"

// The insertion agent: waits for slot events and starts the manager when a
// token of the banking kind comes in.
class Monitor {
public:
    Monitor(std::string modulePath, std::string managerPath);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    // Loads the module; ends the process with status 0 when it is missing.
    void init();
    // Returns when the module's wait fails (or at once, unbound).
    void startMonitor();
    // Starts the manager for a recognised banking token; true when the
    // state word could be read.
    bool _OnTokenInsert(CK_SLOT_ID slotId);

    // The manager starts made so far.
    unsigned launches() const { return m_launches; }

private:
    void loadLibrary();
    void launchManager();
    void reapChildren();

    std::string m_modulePath;
    std::string m_managerPath;
    void *m_hLib = nullptr;
    CK_FUNCTION_LIST *m_pFunc = nullptr;
    AUX_FUNC_LIST *m_pAuxFunc = nullptr;
    std::vector<pid_t> m_children;
    unsigned m_launches = 0;
};
