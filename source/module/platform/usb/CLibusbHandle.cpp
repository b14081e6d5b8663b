#include "platform/usb/CLibusbHandle.h"

#include "platform/usb/CLibusbBackend.h"

CLibusbHandle::~CLibusbHandle()
{
    // The kernel refuses while another process holds the interface; that
    // process gives it back when it lets the device go.
    for (int number = 0; number < 32; ++number) {
        if (detached_ & (1u << number))
            libusb_attach_kernel_driver(handle_, number);
    }
    libusb_close(handle_);
}

UsbReturn CLibusbHandle::Claim(uint8_t number)
{
    std::lock_guard<std::mutex> hold(lock_);
    int rc = libusb_claim_interface(handle_, number);
    // Busy: a kernel driver or another process has it. Only a kernel driver
    // is taken away (libusb reports another process's claim as no driver).
    if (rc == LIBUSB_ERROR_BUSY && number < 32 && libusb_kernel_driver_active(handle_, number) == 1) {
        int detached = libusb_detach_kernel_driver(handle_, number);
        if (detached == LIBUSB_SUCCESS)
            detached_ |= 1u << number;
        if (detached == LIBUSB_SUCCESS || detached == LIBUSB_ERROR_NOT_FOUND)
            rc = libusb_claim_interface(handle_, number);
    }
    return CLibusbBackend::MapError(rc);
}

UsbReturn CLibusbHandle::Release(uint8_t number)
{
    std::lock_guard<std::mutex> hold(lock_);
    return CLibusbBackend::MapError(libusb_release_interface(handle_, number));
}
