// The USB system of a Linux desktop for tests: the emulator's tokens as
// the kernel would show them (sysfs, /dev/bus/usb with usbfs's rules, udev
// events), in a umockdev testbed. Clients run with
//   LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=<the printed root>
// and the system's libusb finds the tokens there.
//   usbfs-bridge [--deny LOCATION]...
// prints "UMOCKDEV_DIR=<root>" once the tokens plugged now are in, then a
// line per arrival ("add SYSPATH NODE LOCATION"), removal ("remove
// SYSPATH LOCATION") and kernel driver taken or given back ("unbind|bind
// INTERFACE DRIVER LOCATION"), and runs until its standard input closes;
// a line "allow LOCATION" there ends the denial of that location's later
// plugs ("allow ended-denial LOCATION" once done).
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ipc/RuntimeDirectory.h"
#include "platform/usb/CEmulatedBackend.h"
#include "platform/usb/CUsbRunLoop.h"
#include "support/usbfs/CUsbfsBridge.h"

namespace {

// Takes "allow LOCATION" lines from standard input; stops the loop when it
// closes.
class StdinWatch final : public IUsbRunLoopSource {
public:
    StdinWatch(CUsbRunLoop *loop, CUsbfsBridge *bridge) : loop_(loop), bridge_(bridge) {}
    void Prepare(std::vector<pollfd> *fds, int *) override { fds->push_back({0, POLLIN, 0}); }
    void Dispatch(const pollfd *fds, size_t count) override
    {
        if (count == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char bytes[64];
        const ssize_t got = read(0, bytes, sizeof bytes);
        if (got <= 0) {
            loop_->Stop();
            return;
        }
        pending_.append(bytes, static_cast<size_t>(got));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
            const std::string line = pending_.substr(0, end);
            if (line.rfind("allow ", 0) != 0)
                continue;
            const auto location = static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 16));
            bridge_->Allow(location);
            // For the tests to plug only after it.
            std::printf("allow ended-denial %08x\n", location);
            std::fflush(stdout);
        }
    }

private:
    CUsbRunLoop *loop_;
    CUsbfsBridge *bridge_;
    std::string pending_;
};

} // namespace

int main(int argc, char **argv)
{
    std::set<uint32_t> denied;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--deny") == 0 && i + 1 < argc) {
            denied.insert(static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16)));
        } else {
            std::fprintf(stderr, "usage: usbfs-bridge [--deny LOCATION]...\n");
            return 2;
        }
    }
    std::string busDir;
    if (RuntimeDirectory::GetSubdirectory("usb", &busDir) != 0) {
        std::fprintf(stderr, "usbfs-bridge: no runtime directory\n");
        return 1;
    }
    UMockdevTestbed *testbed = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(testbed);

    CUsbRunLoop loop;
    CUsbfsBridge bridge(testbed, busDir, denied);
    CEmulatedBackend emulator(busDir);
    std::printf("UMOCKDEV_DIR=%s\n", root);
    std::fflush(stdout);
    if (!emulator.StartWatching(&loop, &bridge)) {
        std::fprintf(stderr, "usbfs-bridge: cannot watch the emulator's bus\n");
        return 1;
    }
    std::vector<UsbDeviceId> present;
    emulator.Enumerate(&present);
    for (const UsbDeviceId &id : present)
        bridge.OnDeviceArrived(id);
    StdinWatch stdinWatch(&loop, &bridge);
    loop.AddSource(&stdinWatch);
    loop.Run();
    loop.RemoveSource(&stdinWatch);
    emulator.StopWatching();
    g_free(root);
    g_object_unref(testbed);
    return 0;
}
