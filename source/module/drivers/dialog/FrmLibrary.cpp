#include "drivers/dialog/FrmLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "BuildSettings.h"

namespace {

template <typename F>
bool Resolve(void *handle, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    return *out != nullptr;
}

// The directory of the file this code was loaded from. Taken while it is
// loaded: a file named relative to the current directory of that moment
// must not be looked for later in whatever directory is current then.
std::string DirectoryAtLoad()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&DirectoryAtLoad), &info) == 0 || !info.dli_fname)
        return {};
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return {};
    std::string dir = file.substr(0, slash + 1);
    if (dir[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd) || cwd[0] != '/')
            return {};
        dir = std::string(cwd) + "/" + dir;
    }
    return dir;
}

const std::string g_moduleDirectory = DirectoryAtLoad();

} // namespace

const FrmFunctions *FrmLibrary::Functions()
{
    std::call_once(once_, [this] {
        // Only a path of its own: a bare name would have the loader search
        // its directories, and a relative one the current directory.
        if (path_.empty() || path_[0] != '/')
            return;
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
        if (complete_)
            functions_ = f;
    });
    return complete_ ? &functions_ : nullptr;
}

std::string FrmLibrary::ModuleDirectory() { return g_moduleDirectory; }

FrmLibrary &FrmLibrary::BesideModule()
{
    static FrmLibrary *library = new FrmLibrary(ModuleDirectory() + VARNEX_DIALOG_LIBRARY_NAME);
    return *library;
}
