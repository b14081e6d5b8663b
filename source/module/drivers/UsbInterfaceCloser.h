#pragma once

#include "platform/usb/IUsbDevice.h"

// Closes an opened USB interface on every way out of an exchange.
class UsbInterfaceCloser {
public:
    explicit UsbInterfaceCloser(IUsbInterface &pipe) : pipe_(pipe) {}
    ~UsbInterfaceCloser() { pipe_.Close(); }
    UsbInterfaceCloser(const UsbInterfaceCloser &) = delete;
    UsbInterfaceCloser &operator=(const UsbInterfaceCloser &) = delete;

private:
    IUsbInterface &pipe_;
};
