// A client without a display: no platform at all, or (with "core") a host
// whose application object has no widgets. It loads the framework, the PIN
// window answers "cancelled" at once and the press-the-button call still
// waits for its close. Exit code 0 when all of that holds.
#include <dlfcn.h>

#include <QCoreApplication>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ClientCheck.h"
#include "promptory/Frm.h"

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    std::unique_ptr<QCoreApplication> app;
    if (argc == 3) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // a platform, but no widgets
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            ::unsetenv(name);
    }
    void *framework = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CHECK(framework);
    auto verify = reinterpret_cast<decltype(&FrmVerifyPin)>(::dlsym(framework, "FrmVerifyPin"));
    auto press = reinterpret_cast<decltype(&FrmPressConfirm)>(::dlsym(framework, "FrmPressConfirm"));
    auto wait = reinterpret_cast<decltype(&FrmWaitControll)>(::dlsym(framework, "FrmWaitControll"));
    auto close = reinterpret_cast<decltype(&FrmCloseWindow)>(::dlsym(framework, "FrmCloseWindow"));
    auto alert = reinterpret_cast<decltype(&FrmAlert)>(::dlsym(framework, "FrmAlert"));
    auto isGui = reinterpret_cast<decltype(&FrmIsGuiThread)>(::dlsym(framework, "FrmIsGuiThread"));
    CHECK(verify && press && wait && close && alert && isGui);

    char pin[31] = {};
    CHECK(verify(1, 2052, nullptr, nullptr, pin, sizeof pin) == FRM_RESULT_CANCEL);
    CHECK(isGui() == 0);
    CHECK(alert(1, FRM_ALERT_WRONG_PIN, 3) == 0);
    CHECK(close(1) == 0);

    std::atomic<bool> returned{false};
    std::thread caller([&] {
        press("ignored", 1, 2052);
        returned = true;
    });
    // The call cannot end by itself; a short look only ever sees it waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHECK(!returned);
    while (!returned) {
        close(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();

    CHECK(wait("ignored", 1, 1033) == 0);
    CHECK(close(1) == 0);
    return 0;
}
