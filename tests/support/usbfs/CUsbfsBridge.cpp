/*
 * Mirrors tokens of the emulator's bus into a umockdev testbed. An arrival connects to the token's
 * socket, reads its descriptor, attaches an ioctl handler to the device node's path and only then
 * adds the device. The result is recorded in plugged_ under the location, which is how a removal
 * finds it. A location keeps its port, and so its sysfs path, over replugs, while the device
 * number grows. When connecting, attaching or adding fails, nothing is recorded and a later
 * removal of that location does nothing.
 */
#include "support/usbfs/CUsbfsBridge.h"

#include <sys/stat.h>

#include <cstdio>

#include "support/usbfs/UsbfsDescriptors.h"

namespace {

constexpr uint32_t kDescribeTimeoutMs = 5000;
constexpr unsigned kBus = 1;

} // namespace

CUsbfsBridge::CUsbfsBridge(UMockdevTestbed *testbed, std::string busDir, std::set<uint32_t> denied)
    : testbed_(testbed), busDir_(std::move(busDir)), denied_(std::move(denied))
{
}

CUsbfsBridge::~CUsbfsBridge() = default;

void CUsbfsBridge::OnDeviceArrived(const UsbDeviceId &id)
{
    // A token can be reported twice, since main starts watching before it enumerates; the second
    // report is dropped here.
    if (plugged_.count(id.locationId))
        return;
    char name[9];
    emuwire::FormatLocationName(id.locationId, name);
    auto wire = std::make_shared<CEmuConnection>();
    if (wire->Connect(busDir_ + "/" + name, kDescribeTimeoutMs) != kUsbSuccess)
        return;
    const emuwire::Descriptor &descriptor = wire->Descriptor();

    // The first location seen gets port 1, the next port 2. Entries are not erased on removal, so
    // a port is not given to another location.
    auto port = ports_.find(id.locationId);
    if (port == ports_.end())
        port = ports_.emplace(id.locationId, static_cast<unsigned>(ports_.size() + 1)).first;
    const unsigned number = nextDeviceNumber_++;
    char sysname[16], busnum[8], devnum[8], devnode[40], major[16], vendor[8], product[8], productProperty[32];
    std::snprintf(sysname, sizeof sysname, "%u-%u", kBus, port->second);
    std::snprintf(busnum, sizeof busnum, "%03u", kBus);
    std::snprintf(devnum, sizeof devnum, "%03u", number);
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03u/%03u", kBus, number);
    // The minor number counts 128 devices to a bus, from 0: bus 1, device 2 gives (1 - 1) * 128 +
    // 2 - 1 = 1, so "189:1".
    std::snprintf(major, sizeof major, "189:%u", (kBus - 1) * 128 + number - 1);
    std::snprintf(vendor, sizeof vendor, "%04x", descriptor.vendorId);
    std::snprintf(product, sizeof product, "%04x", descriptor.productId);
    // Unlike idVendor and idProduct, this has no leading zeros: 0x0abc becomes "abc". The 100 must
    // agree with the release 0x0100 in the descriptor blob.
    std::snprintf(productProperty, sizeof productProperty, "%x/%x/100", descriptor.vendorId, descriptor.productId);
    std::vector<uint8_t> blob = usbfsdescriptors::Descriptors(descriptor);
    std::string hex;
    for (uint8_t byte : blob) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }

    // The handler's socket first: umockdev announces the device as soon as
    // its node is made, and a client that opens the node before the socket
    // exists gets a plain file.
    auto usbfs = std::make_shared<CUsbfsDevice>(wire, usbfsdescriptors::KernelDrivers(descriptor), name);
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode, usbfs->Handler(), &error)) {
        std::fprintf(stderr, "usbfs-bridge: cannot attach %s: %s\n", devnode, error ? error->message : "?");
        if (error)
            g_error_free(error);
        return;
    }
    // The device in umockdev's description format; adding it sends "add".
    std::string description = std::string("P: /devices/") + sysname + "\n";
    // Skips "/dev/", as the N: line takes the node relative to it: "bus/usb/001/002".
    description += std::string("N: ") + (devnode + 5) + "\n";
    description += std::string("E: DEVNAME=") + devnode + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    description += std::string("E: BUSNUM=") + busnum + "\nE: DEVNUM=" + devnum + "\n";
    description += std::string("E: PRODUCT=") + productProperty + "\n";
    description += "A: busnum=" + std::to_string(kBus) + "\nA: devnum=" + std::to_string(number) + "\n";
    description += "A: bConfigurationValue=1\nA: speed=12\n";
    description += std::string("A: idVendor=") + vendor + "\nA: idProduct=" + product + "\n";
    description += std::string("A: dev=") + major + "\n";
    description += "H: descriptors=" + hex + "\n";
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
        std::fprintf(stderr, "usbfs-bridge: cannot add %s: %s\n", sysname, error ? error->message : "?");
        if (error)
            g_error_free(error);
        return;
    }
    const std::string syspath = std::string("/sys/devices/") + sysname;
    // After the announcement: the tests start the client that tries it only
    // once this bridge has said the device is in.
    if (denied_.count(id.locationId)) {
        gchar *root = umockdev_testbed_get_root_dir(testbed_);
        chmod((std::string(root) + devnode).c_str(), 0);
        g_free(root);
    }
    plugged_[id.locationId] = {syspath, usbfs};
    // For the tests to order their steps after the arrival.
    std::printf("add %s %s %08x\n", syspath.c_str(), devnode, id.locationId);
    std::fflush(stdout);
}

void CUsbfsBridge::OnDeviceRemoved(uint32_t locationId)
{
    auto found = plugged_.find(locationId);
    if (found == plugged_.end())
        return;
    // Marked first, so that a client reacting to the "remove" event already gets ENODEV. The event
    // goes out while the sysfs entry still exists.
    found->second.device->MarkGone();
    umockdev_testbed_uevent(testbed_, found->second.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, found->second.syspath.c_str());
    std::printf("remove %s %08x\n", found->second.syspath.c_str(), locationId);
    std::fflush(stdout);
    // Keeps the device alive past the erase, because its signal handlers hold a bare pointer to
    // it.
    pulled_.push_back(found->second.device);
    plugged_.erase(found);
}
