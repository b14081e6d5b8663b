#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/CEmulatedDevice.h"

// One emulated token as usbfs shows it: the ioctls on its /dev/bus/usb
// node, answered from the emulator's device, with the kernel's rules.
// Interfaces start bound to their kernel driver (usbhid, usb-storage); a
// claim is refused (EBUSY) while a driver or another open file holds the
// interface; an interface-directed control request, a transfer or a clear
// on an interface the file has not claimed claims it implicitly when free
// and fails with EBUSY when not; closing the file releases its claims;
// once the token is gone every request fails with ENODEV. URBs complete at
// submission and wait to be reaped.
class CUsbfsDevice {
public:
    // Each unbinding and binding of a kernel driver is printed as
    // "unbind|bind INTERFACE DRIVER NAME", name being the device's.
    CUsbfsDevice(std::shared_ptr<CEmuConnection> wire, std::vector<std::string> kernelDrivers, std::string name);
    ~CUsbfsDevice();
    CUsbfsDevice(const CUsbfsDevice &) = delete;
    CUsbfsDevice &operator=(const CUsbfsDevice &) = delete;

    // The handler to attach to the device node.
    UMockdevIoctlBase *Handler() const { return handler_; }
    void MarkGone();

private:
    struct OpenFile {
        UMockdevIoctlClient *client = nullptr;
        uint32_t claimed = 0; // bit n: interface n
        std::deque<UMockdevIoctlData *> reapable;
    };

    static gboolean OnIoctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer self);
    static void OnVanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer self);

    // 0, or the negative errno the kernel answers.
    long Handle(UMockdevIoctlClient *client, OpenFile &file);
    long SubmitUrb(OpenFile &file, UMockdevIoctlData *arg);
    long Reap(OpenFile &file, UMockdevIoctlData *arg);
    long Claim(OpenFile &file, unsigned number);
    long Release(OpenFile &file, unsigned number);
    long DriverIoctl(OpenFile &file, UMockdevIoctlData *arg);
    long GetDriver(OpenFile &file, UMockdevIoctlData *arg);
    // Implicit claim of a request's interface, as usbfs's checkintf.
    long CheckInterface(OpenFile &file, unsigned number);
    // The interface that has the endpoint, or -ENOENT.
    long InterfaceOf(uint8_t endpoint) const;
    void ReopenInterfaces();
    void SetDriver(size_t interface, const std::string &driver);

    std::shared_ptr<CEmuConnection> wire_;
    UMockdevIoctlBase *handler_;
    std::mutex lock_;
    std::map<UMockdevIoctlClient *, OpenFile> files_;
    // Per interface: the kernel driver bound, or empty; the file that
    // claimed it, or null.
    std::vector<std::string> drivers_;
    std::vector<std::string> kernelDrivers_;
    std::vector<UMockdevIoctlClient *> claimers_;
    bool gone_ = false;
    std::string name_;
};
