/*
 * Loads the dialog library that lies next to this module and offers its ten functions as one
 * table. The first call of Functions does the loading and later calls reuse the outcome, so a
 * failed load is not tried again.
 */
#include "drivers/FrmLibrary.h"

#include <dlfcn.h>

#include "BuildSettings.h"

namespace {

template <typename F>
bool Resolve(void *handle, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    return *out != nullptr;
}

} // namespace

const FrmFunctions *FrmLibrary::Functions()
{
    std::call_once(once_, [this] {
        // RTLD_NOW makes unresolved symbols fail here rather than in a later call, and
        // RTLD_NODELETE keeps the function pointers valid for the life of the process.
        void *handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle)
            return;
        FrmFunctions f;
        complete_ = Resolve(handle, "FrmVerifyPin", &f.VerifyPin) &&
                    Resolve(handle, "FrmChangeUPin", &f.ChangeUPin) &&
                    Resolve(handle, "FrmInitChangeUPin", &f.InitChangeUPin) &&
                    Resolve(handle, "FrmSetPin", &f.SetPin) &&
                    Resolve(handle, "FrmPressConfirm", &f.PressConfirm) &&
                    Resolve(handle, "FrmTransInfo", &f.TransInfo) &&
                    Resolve(handle, "FrmWaitControll", &f.WaitControll) &&
                    Resolve(handle, "FrmAlert", &f.Alert) &&
                    Resolve(handle, "FrmCloseWindow", &f.CloseWindow) &&
                    Resolve(handle, "FrmIsGuiThread", &f.IsGuiThread);
        // All or nothing: one missing symbol leaves the table unpublished, and callers get null.
        if (complete_)
            functions_ = f;
    });
    return complete_ ? &functions_ : nullptr;
}

std::string FrmLibrary::ModuleDirectory()
{
    // The address of a function in this module leads dladdr to the module's own file.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&FrmLibrary::ModuleDirectory), &info) == 0 || !info.dli_fname)
        return {};
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    // Keeps the slash, so "/opt/a/m.so" gives "/opt/a/" and a file name can be appended directly.
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

FrmLibrary &FrmLibrary::BesideModule()
{
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static FrmLibrary *library = new FrmLibrary(ModuleDirectory() + VARNEX_DIALOG_LIBRARY_NAME);
    return *library;
}
