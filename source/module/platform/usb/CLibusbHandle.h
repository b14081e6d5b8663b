#pragma once

#include <libusb.h>

#include <cstdint>
#include <mutex>

#include "platform/usb/UsbTypes.h"

// An open libusb handle shared by a device and its interfaces. It keeps the
// kernel's rules for the connection: an interface bound to a kernel driver
// (usbhid, usb-storage) is taken from it once, at the first claim, and given
// back when the handle closes, not at every release; claims and releases in
// between only take turns with other processes.
class CLibusbHandle {
public:
    explicit CLibusbHandle(libusb_device_handle *handle) : handle_(handle) {}
    ~CLibusbHandle();
    CLibusbHandle(const CLibusbHandle &) = delete;
    CLibusbHandle &operator=(const CLibusbHandle &) = delete;

    libusb_device_handle *Get() const { return handle_; }

    // kUsbExclusiveAccess while another process holds the interface.
    UsbReturn Claim(uint8_t number);
    UsbReturn Release(uint8_t number);

private:
    libusb_device_handle *handle_;
    std::mutex lock_;
    uint32_t detached_ = 0; // bit n: the kernel driver of interface n was taken
};
