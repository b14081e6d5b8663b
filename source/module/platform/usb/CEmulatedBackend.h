#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/usb/CUsbRunLoop.h"
#include "platform/usb/IUsbBackend.h"

// The emulated bus: one Unix-domain socket per virtual device in
// <runtime dir>/usb/, named by the device's location id. A socket that
// appears is an arrival, one that goes is a removal (seen with inotify).
class CEmulatedBackend final : public IUsbBackend, private IUsbRunLoopSource {
public:
    // busDir empty: <runtime dir>/usb, created and checked on first use.
    explicit CEmulatedBackend(std::string busDir = {});
    ~CEmulatedBackend() override;

    void Enumerate(std::vector<UsbDeviceId> *devices) override;
    UsbReturn OpenDevice(uint32_t locationId, std::unique_ptr<IUsbDevice> *out) override;
    bool StartWatching(CUsbRunLoop *loop, IUsbHotplugSink *sink) override;
    void StopWatching() override;

private:
    bool BusDir(std::string *dir);
    // Reads the descriptor of the device at that location.
    bool Describe(uint32_t locationId, UsbDeviceId *id);

    void Prepare(std::vector<pollfd> *fds, int *timeoutMs) override;
    void Dispatch(const pollfd *fds, size_t count) override;
    void Rescan();

    std::string busDir_;
    int inotifyFd_ = -1;
    CUsbRunLoop *loop_ = nullptr;
    IUsbHotplugSink *sink_ = nullptr;
    // What the watch has reported present, to report each removal once and
    // to rescan after an event overflow.
    std::set<uint32_t> reported_;
};
