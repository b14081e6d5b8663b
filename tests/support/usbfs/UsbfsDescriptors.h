#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/EmuWire.h"

// What the kernel shows of an emulated token in sysfs: the "descriptors"
// attribute (device descriptor, then the one configuration with its
// interfaces and endpoints), and the kernel driver that binds each
// interface (usb-storage for a bulk interface, usbhid for the others).
namespace usbfsdescriptors {

std::vector<uint8_t> Descriptors(const emuwire::Descriptor &device);
std::vector<std::string> KernelDrivers(const emuwire::Descriptor &device);

} // namespace usbfsdescriptors
