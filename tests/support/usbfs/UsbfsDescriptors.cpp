/*
 * Builds a token's binary USB descriptors and names its kernel drivers, both from the emulator's
 * description. An interface with a bulk endpoint counts as mass storage, any other as HID; both
 * functions decide by IsBulk, so class bytes and driver agree.
 */
#include "support/usbfs/UsbfsDescriptors.h"

namespace usbfsdescriptors {

namespace {

bool IsBulk(const std::vector<emuwire::Endpoint> &interface)
{
    for (const emuwire::Endpoint &ep : interface)
        if (ep.type == UsbTransferType::Bulk)
            return true;
    return false;
}

void PutLe16(std::vector<uint8_t> *out, uint16_t value)
{
    // Low byte first, as USB descriptors require: 0x1234 is stored as 34 12.
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

} // namespace

std::vector<uint8_t> Descriptors(const emuwire::Descriptor &device)
{
    std::vector<uint8_t> out = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    PutLe16(&out, device.vendorId);
    PutLe16(&out, device.productId);
    out.insert(out.end(), {0x00, 0x01, 0, 0, 0, 1});

    // Built before the configuration header, which must state the total length: one interface with
    // one endpoint gives 9 + 9 + 7 = 25.
    std::vector<uint8_t> body;
    for (size_t i = 0; i < device.interfaces.size(); ++i) {
        const auto &interface = device.interfaces[i];
        const bool bulk = IsBulk(interface);
        // Mass storage (SCSI, bulk only) or HID.
        body.insert(body.end(), {9, 4, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(interface.size()),
                                 static_cast<uint8_t>(bulk ? 0x08 : 0x03), static_cast<uint8_t>(bulk ? 0x06 : 0x00),
                                 static_cast<uint8_t>(bulk ? 0x50 : 0x00), 0});
        for (const emuwire::Endpoint &ep : interface) {
            body.insert(body.end(), {7, 5, ep.address, static_cast<uint8_t>(ep.type)});
            PutLe16(&body, ep.maxPacket);
            body.push_back(ep.type == UsbTransferType::Interrupt ? 1 : 0);
        }
    }
    const uint16_t total = static_cast<uint16_t>(9 + body.size());
    out.insert(out.end(), {9, 2});
    PutLe16(&out, total);
    // The value 1 after the interface count must match bConfigurationValue in the bridge's
    // description.
    out.insert(out.end(), {static_cast<uint8_t>(device.interfaces.size()), 1, 0, 0x80, 50});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::string> KernelDrivers(const emuwire::Descriptor &device)
{
    // One entry per interface, in order: CUsbfsDevice uses the index as interface number.
    std::vector<std::string> drivers;
    for (const auto &interface : device.interfaces)
        drivers.push_back(IsBulk(interface) ? "usb-storage" : "usbhid");
    return drivers;
}

} // namespace usbfsdescriptors
