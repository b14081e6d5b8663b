// A client without any Qt application object: the framework runs its
// windows on a GUI thread of its own, the client's threads block in the
// window calls, and the process exits cleanly after the dialogs.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ClientCheck.h"
#include "promptory/Frm.h"

namespace {

decltype(&FrmCloseWindow) gClose;
decltype(&FrmIsGuiThread) gIsGui;
std::atomic<int> gCallbackOnGuiThread{-1};

int OnPin(void *, char *, unsigned long)
{
    gCallbackOnGuiThread = gIsGui();
    return 0;
}

} // namespace

// Qt keeps a font cache per GUI thread that it does not free when a
// QApplication ends on a thread other than main(); nothing of ours.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libQt6Gui.so\nleak:libfreetype.so\n";
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    void *framework = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CHECK(framework);
    auto verify = reinterpret_cast<decltype(&FrmVerifyPin)>(::dlsym(framework, "FrmVerifyPin"));
    auto press = reinterpret_cast<decltype(&FrmPressConfirm)>(::dlsym(framework, "FrmPressConfirm"));
    gClose = reinterpret_cast<decltype(&FrmCloseWindow)>(::dlsym(framework, "FrmCloseWindow"));
    gIsGui = reinterpret_cast<decltype(&FrmIsGuiThread)>(::dlsym(framework, "FrmIsGuiThread"));
    CHECK(verify && press && gClose && gIsGui);

    for (int round = 0; round < 2; ++round) {
        std::atomic<int> result{-1};
        std::thread caller([&] {
            char pin[31] = {};
            result = round == 0 ? verify(1, 1033, OnPin, nullptr, pin, sizeof pin) : press("ignored", 1, 2052);
        });
        // A close before the window is up finds nothing (or is held for the
        // press window); repeat until the call has ended.
        while (result < 0) {
            gClose(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        caller.join();
        CHECK(result == 0);
    }
    CHECK(gIsGui() == 0);
    return 0;
}
