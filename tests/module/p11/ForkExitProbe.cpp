// Loads the module as an application does, initialises it, forks, and lets
// the child exit through the normal exit path. Prints the child's status and
// whether the module still works in the parent. With a second argument
// "busy" it exits instead while two threads are inside the module; with
// "initialize" it prints what C_Initialize answered and ends.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkcs11/varnex_pkcs11.h"

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const std::string mode = argc == 3 ? argv[2] : "";
    const bool busyExit = mode == "busy";
    void *module = dlopen(argv[1], RTLD_NOW);
    if (!module)
        return 3;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST *p11 = nullptr;
    if (!getList || getList(&p11) != CKR_OK)
        return 4;
    const CK_RV initialized = p11->C_Initialize(nullptr);
    if (mode == "initialize") {
        std::printf("initialize %lu\n", initialized);
        return 0;
    }
    if (initialized != CKR_OK)
        return 4;

    if (busyExit) {
        // Exit while one thread waits for a slot event and another lists the
        // slots: neither may run into a destroyed object.
        std::thread([p11] {
            CK_SLOT_ID slot = 0;
            p11->C_WaitForSlotEvent(0, &slot, nullptr);
        }).detach();
        std::thread([p11] {
            for (;;) {
                CK_ULONG count = 0;
                p11->C_GetSlotList(CK_FALSE, nullptr, &count);
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("exiting\n");
        std::fflush(stdout);
        std::exit(0);
    }

    pid_t child = fork();
    if (child == 0)
        std::exit(0);  // runs the exit-time destructors in the child
    int status = -1;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("child %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    CK_ULONG count = 0;
    CK_RV rv = p11->C_GetSlotList(CK_FALSE, nullptr, &count);
    std::printf("parent %lu %lu\n", rv, count);
    std::fflush(stdout);
    if (child > 0)
        kill(child, SIGKILL);
    return 0;
}
