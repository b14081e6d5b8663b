// Binds the manager's model to a module and starts its monitor: exits 3
// when it got that far (printing whether the monitor runs), else the
// binding's own exit status.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "FakeModuleControl.h"
#include "QXSlotMgr.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (argc > 2) {
        void *fake = dlopen(argv[1], RTLD_NOW);
        auto load = fake ? reinterpret_cast<decltype(&FakeP11_LoadScript)>(dlsym(fake, "FakeP11_LoadScript")) : nullptr;
        if (!load || load(argv[2]) != 0)
            return 2;
    }
    QXSlotMgr manager;
    manager.setModulePath(argv[1]);
    std::printf("%s\n", manager.startMonitor() ? "monitor" : "no monitor");
    std::fflush(stdout);
    manager.stopMonitor();
    return 3;
}
