#include "platform/usb/CUsbBus.h"

#include "platform/usb/CEmulatedBackend.h"
#include "platform/usb/CLibusbBackend.h"

CUsbBus &CUsbBus::Instance()
{
    static CUsbBus *bus = new CUsbBus();
    return *bus;
}

CUsbBus::CUsbBus()
{
    owned_.push_back(std::make_unique<CEmulatedBackend>());
    owned_.push_back(std::make_unique<CLibusbBackend>());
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
        if (rc != kUsbNoDevice)
            return rc;
    }
    return rc;
}
