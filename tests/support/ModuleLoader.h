#pragma once

#include <dlfcn.h>

#include <vector>

#include "pkcs11/aux_func_list.h"

// Closes every session and finalises the module until it is no longer
// initialised (each C_Initialize counts), whatever a test left behind: the
// module's environment and its sessions outlive C_Finalize in the process.
inline void FinaliseModule(CK_FUNCTION_LIST *module)
{
    CK_ULONG count = 0;
    CK_RV rv = module->C_GetSlotList(CK_FALSE, nullptr, &count);
    // Closing what a finalised module still serves takes it initialised.
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED && module->C_Initialize(nullptr) == CKR_OK)
        rv = module->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv == CKR_OK) {
        std::vector<CK_SLOT_ID> ids(count);
        if (count && module->C_GetSlotList(CK_FALSE, ids.data(), &count) == CKR_OK)
            for (CK_ULONG i = 0; i < count; ++i)
                module->C_CloseAllSessions(ids[i]);
    }
    for (int i = 0; i < 64 && module->C_Finalize(nullptr) == CKR_OK; ++i) {
    }
}

// Loads the built module as an application does: dlopen by path and the two
// list functions by name.
class ModuleLoader {
public:
    explicit ModuleLoader(const char *path = VARNEX_MODULE_PATH)
    {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            return;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(handle_, "E_GetAuxFunctionList"));
        if (getList)
            getList(&functions_);
        if (getAux)
            getAux(&aux_);
    }
    // The module is linked -z nodelete, so dlclose leaves it mapped, and
    // initialised if the test left it so: the next test of the process
    // would find it so. Finalised here as often as it was initialised.
    ~ModuleLoader()
    {
        if (functions_)
            FinaliseModule(functions_);
        if (handle_)
            dlclose(handle_);
    }
    ModuleLoader(const ModuleLoader &) = delete;
    ModuleLoader &operator=(const ModuleLoader &) = delete;

    bool Loaded() const { return handle_ && functions_ && aux_; }
    void *Symbol(const char *name) const { return dlsym(handle_, name); }
    CK_FUNCTION_LIST *operator->() const { return functions_; }
    CK_FUNCTION_LIST *Functions() const { return functions_; }
    AUX_FUNC_LIST *Aux() const { return aux_; }

private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *functions_ = nullptr;
    AUX_FUNC_LIST *aux_ = nullptr;
};
