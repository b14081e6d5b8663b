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
    if (plugged_.count(id.locationId))
        return;
    char name[9];
    emuwire::FormatLocationName(id.locationId, name);
    auto wire = std::make_shared<CEmuConnection>();
    if (wire->Connect(busDir_ + "/" + name, kDescribeTimeoutMs) != kUsbSuccess)
        return;
    const emuwire::Descriptor &descriptor = wire->Descriptor();

    auto port = ports_.find(id.locationId);
    if (port == ports_.end())
        port = ports_.emplace(id.locationId, static_cast<unsigned>(ports_.size() + 1)).first;
    const unsigned number = nextDeviceNumber_++;
    char sysname[16], busnum[8], devnum[8], devnode[40], major[16], vendor[8], product[8], productProperty[32];
    std::snprintf(sysname, sizeof sysname, "%u-%u", kBus, port->second);
    std::snprintf(busnum, sizeof busnum, "%03u", kBus);
    std::snprintf(devnum, sizeof devnum, "%03u", number);
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03u/%03u", kBus, number);
    std::snprintf(major, sizeof major, "189:%u", (kBus - 1) * 128 + number - 1);
    std::snprintf(vendor, sizeof vendor, "%04x", descriptor.vendorId);
    std::snprintf(product, sizeof product, "%04x", descriptor.productId);
    std::snprintf(productProperty, sizeof productProperty, "%x/%x/100", descriptor.vendorId, descriptor.productId);
    const std::string bus = std::to_string(kBus), device = std::to_string(number);

    gchar *syspath = umockdev_testbed_add_device(
        testbed_, "usb", sysname, nullptr,
        // attributes
        "busnum", bus.c_str(), "devnum", device.c_str(), "bConfigurationValue", "1", "speed", "12", "idVendor",
        vendor, "idProduct", product, "dev", major, nullptr,
        // properties
        "DEVTYPE", "usb_device", "DEVNAME", devnode, "BUSNUM", busnum, "DEVNUM", devnum, "PRODUCT", productProperty,
        nullptr);
    if (!syspath)
        return;
    std::vector<uint8_t> blob = usbfsdescriptors::Descriptors(descriptor);
    umockdev_testbed_set_attribute_binary(testbed_, syspath, "descriptors", blob.data(),
                                          static_cast<gint>(blob.size()));

    // The node: a plain file, whose ioctls umockdev hands to the handler.
    gchar *root = umockdev_testbed_get_root_dir(testbed_);
    const std::string node = std::string(root) + devnode;
    g_free(root);
    g_mkdir_with_parents(node.substr(0, node.rfind('/')).c_str(), 0755);
    if (FILE *file = std::fopen(node.c_str(), "w"))
        std::fclose(file);
    if (denied_.count(id.locationId))
        chmod(node.c_str(), 0);

    auto usbfs = std::make_shared<CUsbfsDevice>(wire, usbfsdescriptors::KernelDrivers(descriptor));
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode, usbfs->Handler(), &error)) {
        std::fprintf(stderr, "usbfs-bridge: cannot attach %s: %s\n", devnode, error ? error->message : "?");
        if (error)
            g_error_free(error);
    }
    plugged_[id.locationId] = {syspath, usbfs};
    umockdev_testbed_uevent(testbed_, syspath, "add");
    // For the tests to order their steps after the arrival.
    std::printf("add %s %s %08x\n", syspath, devnode, id.locationId);
    std::fflush(stdout);
    g_free(syspath);
}

void CUsbfsBridge::OnDeviceRemoved(uint32_t locationId)
{
    auto found = plugged_.find(locationId);
    if (found == plugged_.end())
        return;
    found->second.device->MarkGone();
    umockdev_testbed_uevent(testbed_, found->second.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, found->second.syspath.c_str());
    std::printf("remove %s %08x\n", found->second.syspath.c_str(), locationId);
    std::fflush(stdout);
    pulled_.push_back(found->second.device);
    plugged_.erase(found);
}
