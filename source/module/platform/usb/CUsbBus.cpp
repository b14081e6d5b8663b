/*
 * Builds the process's list of USB backends once and searches it in order. Finding devices gathers
 * matches from every backend, while opening stops at the first one that knows the location.
 */
#include "platform/usb/CUsbBus.h"

#include <cstdlib>
#include <string>

#include "BuildSettings.h"

#include "platform/usb/CEmulatedBackend.h"
#include "platform/usb/CLibusbBackend.h"

CUsbBus &CUsbBus::Instance()
{
    static CUsbBus *bus = new CUsbBus();
    return *bus;
}

CUsbBus::CUsbBus()
{
    // VARNEX_USB_BACKEND=libusb: the real bus alone, made even where the
    // kernel shows none yet (a bus faked for tests, or hot-added);
    // =emulated: the emulated bus alone. Otherwise both.
    const char *choice = std::getenv("VARNEX_USB_BACKEND");
    const std::string only = choice ? choice : "";
    // Any other value, such as a misspelt one, passes both tests and acts like an unset variable:
    // both backends are made.
    if (only != "libusb")
        owned_.push_back(std::make_unique<CEmulatedBackend>());
    if (only != "emulated")
        owned_.push_back(std::make_unique<CLibusbBackend>(only != "libusb", VARNEX_USB_VENDOR_ID));
    for (auto &backend : owned_)
        backends_.push_back(backend.get());
}

void CUsbBus::FindDevices(uint16_t vendorId, uint16_t productId, std::vector<UsbDeviceId> *devices)
{
    if (!devices)
        return;
    for (IUsbBackend *backend : backends_) {
        std::vector<UsbDeviceId> all;
        backend->Enumerate(&all);
        for (const UsbDeviceId &id : all)
            if (id.vendorId == vendorId && id.productId == productId)
                devices->push_back(id);
    }
}

UsbReturn CUsbBus::OpenDevice(uint32_t locationId, std::unique_ptr<IUsbDevice> *out)
{
    UsbReturn rc = kUsbNoDevice;
    for (IUsbBackend *backend : backends_) {
        rc = backend->OpenDevice(locationId, out);
        // Only kUsbNoDevice moves the search on. Another error, such as exclusive access, comes
        // from the bus that has the device and must not be hidden by the next one's answer.
        if (rc != kUsbNoDevice)
            return rc;
    }
    return rc;
}
