#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/usb/CUsbRunLoop.h"
#include "platform/usb/IUsbBackend.h"

// Device matching and termination notifications over one or more buses,
// delivered on the thread that runs the port's run loop.
//
// A matching notification reports every matching device present when it
// is added, at once and in bus order, and then every matching arrival. A
// termination notification is called once, when its device goes, and is
// then forgotten.
class CUsbNotificationPort final : private IUsbHotplugSink {
public:
    using MatchCallback = void (*)(void *context, const UsbDeviceId &device);
    using TerminationCallback = void (*)(void *context, uint32_t locationId);

    explicit CUsbNotificationPort(std::vector<IUsbBackend *> backends);
    ~CUsbNotificationPort() override;
    CUsbNotificationPort(const CUsbNotificationPort &) = delete;
    CUsbNotificationPort &operator=(const CUsbNotificationPort &) = delete;

    // Starts watching every bus through the loop, which must outlive the
    // port's attachment; a bus that cannot watch is skipped. False only when
    // no bus could watch.
    bool Attach(CUsbRunLoop *loop);
    void Detach();

    UsbReturn AddMatchingNotification(uint16_t vendorId, uint16_t productId, MatchCallback callback, void *context);
    UsbReturn AddTerminationNotification(uint32_t locationId, TerminationCallback callback, void *context,
                                         uint64_t *handle);
    void RemoveTerminationNotification(uint64_t handle);

private:
    struct Match {
        uint16_t vendorId;
        uint16_t productId;
        MatchCallback callback;
        void *context;
    };
    struct Termination {
        uint32_t locationId;
        TerminationCallback callback;
        void *context;
    };

    void OnDeviceArrived(const UsbDeviceId &id) override;
    void OnDeviceRemoved(uint32_t locationId) override;
    void Report(const Match &match, const UsbDeviceId &id);

    std::vector<IUsbBackend *> backends_;
    std::vector<IUsbBackend *> watching_;
    std::vector<Match> matches_;
    // Devices reported to a match, by location id: an arrival seen twice
    // (a hotplug event racing the enumeration) is reported once.
    std::map<uint32_t, UsbDeviceId> reported_;
    std::map<uint64_t, Termination> terminations_;
    uint64_t nextHandle_ = 1;
};
