#pragma once

#include <dlfcn.h>

#include "pkcs11/aux_func_list.h"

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
    // The module is linked -z nodelete, so dlclose leaves it mapped.
    ~ModuleLoader()
    {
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
