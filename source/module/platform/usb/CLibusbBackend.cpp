/*
 * Reaches real USB devices through libusb and reports their coming and going to a sink. One
 * context serves enumeration and opening, a second one only the hotplug watch. While watching, the
 * run loop polls the descriptors from Prepare and calls Dispatch, which lets libusb run OnHotplug;
 * that queues events, and ReportQueuedHotplug passes them to the sink. Devices are known by a
 * location id computed from bus and port path, and those without a distinct id are left out. Token
 * devices the user may not open are withheld and logged once per location.
 */
#include "platform/usb/CLibusbBackend.h"

#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/usb/CLibusbDevice.h"

CLibusbBackend::~CLibusbBackend()
{
    // The callback has to be deregistered while watchContext_ still exists, so the contexts are
    // released only after this.
    StopWatching();
    if (watchContext_)
        libusb_exit(watchContext_);
    if (context_)
        libusb_exit(context_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

UsbReturn CLibusbBackend::MapError(int libusbError)
{
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return kUsbSuccess;
    case LIBUSB_ERROR_TIMEOUT:
        return kUsbTransactionTimeout;
    case LIBUSB_ERROR_PIPE:
        return kUsbPipeStalled;
    case LIBUSB_ERROR_BUSY:
        return kUsbExclusiveAccess;
    case LIBUSB_ERROR_ACCESS:
        return kUsbNotPermitted;
    // Both mean that the device cannot be reached, and callers need not tell them apart.
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return kUsbNoDevice;
    case LIBUSB_ERROR_INTERRUPTED:
        return kUsbAborted;
    case LIBUSB_ERROR_OVERFLOW:
        return kUsbOverrun;
    case LIBUSB_ERROR_NO_MEM:
        return kUsbNoMemory;
    case LIBUSB_ERROR_INVALID_PARAM:
        return kUsbBadArgument;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return kUsbUnsupported;
    default:
        return kUsbError;
    }
}

uint32_t CLibusbBackend::LocationOf(libusb_device *device)
{
    uint32_t location = static_cast<uint32_t>(libusb_get_bus_number(device)) << 24;
    uint8_t ports[7] = {};
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    // The bus number fills the top byte and each port one nibble, from the highest down. Bus 1
    // with port path 2, 3 gives 0x01000000 | 0x00200000 | 0x00030000 = 0x01230000. A negative
    // count is an error from libusb and leaves just the bus byte.
    for (int i = 0; i < count && i < 6; ++i) {
        uint32_t port = ports[i] > 15 ? 15 : ports[i];
        location |= port << (20 - 4 * i);
    }
    return location;
}

libusb_context *CLibusbBackend::Context()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Initialisation is tried once. After a failure each later call returns null, and the backend
    // then shows no devices.
    if (!tried_) {
        tried_ = true;
        libusb_context *ctx = nullptr;
        // With requireBus_ set, libusb is not started on a system that has neither of these
        // directories.
        bool bus = access("/sys/bus/usb/devices", F_OK) == 0 || access("/dev/bus/usb", F_OK) == 0;
        if ((bus || !requireBus_) && libusb_init(&ctx) == 0) {
            context_ = ctx;
            // Whichever thread handles a context's events runs its hotplug callbacks. With a
            // context of its own, the watch is not driven by transfers on opened devices. If this
            // second context fails, enumeration still works but StartWatching does not.
            libusb_context *watch = nullptr;
            if (libusb_init(&watch) == 0)
                watchContext_ = watch;
        }
    }
    return context_;
}

bool CLibusbBackend::HasContext() { return Context() != nullptr; }

namespace {

// Whether the device's path fits the location id's six nibbles: two
// devices must never share one.
bool HasUniqueLocation(libusb_device *device)
{
    uint8_t ports[8] = {};
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    // A path longer than the buffer makes libusb return an error, which counts as not unique. A
    // count of 0, as for a root hub, is accepted.
    if (count < 0 || count > 6)
        return false;
    for (int i = 0; i < count; ++i) {
        if (ports[i] > 15)
            return false;
    }
    return true;
}

// The usbfs node libusb opens for the device.
std::string NodeOf(libusb_device *device)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    return node;
}

bool IdOf(libusb_device *device, UsbDeviceId *id)
{
    // Checked before LocationOf, which caps ports at 15 and drops levels past the sixth, so two
    // different paths could otherwise give the same id.
    if (!HasUniqueLocation(device))
        return false;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return false;
    id->locationId = CLibusbBackend::LocationOf(device);
    id->vendorId = descriptor.idVendor;
    id->productId = descriptor.idProduct;
    return true;
}

} // namespace

std::string CLibusbBackend::DeniedMessage(const UsbDeviceId &id, const char *node, const char *reason)
{
    // snprintf cuts a longer message to fit and still terminates it.
    char line[320];
    std::snprintf(line, sizeof line,
                  "varnex: USB token %04x:%04x at %s cannot be opened (%s): it is not shown. The udev rule "
                  "%s gives the desktop user access; install it and plug the token in again.",
                  id.vendorId, id.productId, node, reason, VARNEX_UDEV_RULE_NAME);
    return line;
}

void CLibusbBackend::WarnDenied(const UsbDeviceId &id, const char *node, const char *reason)
{
    {
        std::lock_guard<std::mutex> hold(deniedLock_);
        // insert reports whether the location was new, so repeated enumerations warn once. The
        // lock is released before the slower logging.
        if (!denied_.insert(id.locationId).second)
            return;
    }
    const std::string line = DeniedMessage(id, node, reason);
    syslog(LOG_USER | LOG_WARNING, "%s", line.c_str());
    // A command-line client's user sees it where they look.
    std::fprintf(stderr, "%s\n", line.c_str());
}

void CLibusbBackend::ForgetDenied(uint32_t locationId)
{
    // Called on removal, so plugging a device in again at the same place can warn again.
    std::lock_guard<std::mutex> hold(deniedLock_);
    denied_.erase(locationId);
}

bool CLibusbBackend::MayOpen(libusb_device *device, const UsbDeviceId &id)
{
    // With tokenVendor_ at 0, or for another vendor's device, no access check is made and the
    // device is listed.
    if (!tokenVendor_ || id.vendorId != tokenVendor_)
        return true;
    const std::string node = NodeOf(device);
    // Only a permission refusal hides the device. With another error, such as a missing node, it
    // stays listed and OpenDevice reports what goes wrong.
    if (access(node.c_str(), R_OK | W_OK) == 0 || errno != EACCES)
        return true;
    WarnDenied(id, node.c_str(), std::strerror(EACCES));
    return false;
}

void CLibusbBackend::Enumerate(std::vector<UsbDeviceId> *devices)
{
    libusb_context *ctx = Context();
    if (!ctx || !devices)
        return;
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    // On an error count is negative, the loop does not run and list is still null.
    for (ssize_t i = 0; i < count; ++i) {
        UsbDeviceId id;
        if (IdOf(list[i], &id) && MayOpen(list[i], id))
            devices->push_back(id);
    }
    // The 1 also drops the list's reference to each device.
    if (list)
        libusb_free_device_list(list, 1);
}

UsbReturn CLibusbBackend::OpenDevice(uint32_t locationId, std::unique_ptr<IUsbDevice> *out)
{
    libusb_context *ctx = Context();
    if (!out)
        return kUsbBadArgument;
    if (!ctx)
        return kUsbNoDevice;
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    UsbReturn rc = kUsbNoDevice;
    for (ssize_t i = 0; i < count; ++i) {
        UsbDeviceId id;
        if (!IdOf(list[i], &id) || id.locationId != locationId)
            continue;
        libusb_device_handle *handle = nullptr;
        // libusb_open takes its own reference to the device, so the handle outlives the list freed
        // below.
        int err = libusb_open(list[i], &handle);
        if (err != 0) {
            rc = MapError(err);
            if (err == LIBUSB_ERROR_ACCESS)
                WarnDenied(id, NodeOf(list[i]).c_str(), libusb_strerror(err));
            break;
        }
        *out = std::make_unique<CLibusbDevice>(std::make_shared<CLibusbHandle>(handle), id);
        rc = kUsbSuccess;
        break;
    }
    if (list)
        libusb_free_device_list(list, 1);
    return rc;
}

int LIBUSB_CALL CLibusbBackend::OnHotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                                          void *user)
{
    auto *self = static_cast<CLibusbBackend *>(user);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        // The callback only queues. The sink is called later from ReportQueuedHotplug, outside
        // libusb's event handling.
        HotplugEvent arrival{true, {}};
        if (IdOf(device, &arrival.id) && self->MayOpen(device, arrival.id))
            self->QueueHotplug(arrival);
    } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT && HasUniqueLocation(device)) {
        // The location alone identifies a removal, so no descriptor is read. It is queued even if
        // MayOpen withheld the arrival, so the sink can be told of a location it has not seen.
        HotplugEvent removal{false, {}};
        removal.id.locationId = LocationOf(device);
        self->ForgetDenied(removal.id.locationId);
        self->QueueHotplug(removal);
    }
    return 0;
}

void CLibusbBackend::QueueHotplug(const HotplugEvent &event)
{
    {
        std::lock_guard<std::mutex> hold(hotplugLock_);
        hotplugQueue_.push_back(event);
    }
    // The event is in the queue before the wake-up, so a loop that wakes at once finds it.
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(wakeFd_, &one, sizeof one);
        (void)written; // a full counter still wakes the loop
    }
}

void CLibusbBackend::ReportQueuedHotplug()
{
    // The counter is reset before the queue is taken. An event queued in between leaves the
    // counter set and causes one extra, empty pass; in the reverse order its wake-up could be
    // lost.
    if (wakeFd_ >= 0) {
        uint64_t count = 0;
        ssize_t got = read(wakeFd_, &count, sizeof count);
        (void)got;
    }
    std::deque<HotplugEvent> events;
    {
        // Swapping keeps the lock short, so sink callbacks run without it and new events can be
        // queued meanwhile.
        std::lock_guard<std::mutex> hold(hotplugLock_);
        events.swap(hotplugQueue_);
    }
    for (const HotplugEvent &event : events) {
        // Tested for each event because a callback may stop the watch and so clear sink_.
        if (!sink_)
            return;
        if (event.arrived)
            sink_->OnDeviceArrived(event.id);
        else
            sink_->OnDeviceRemoved(event.id.locationId);
    }
}

bool CLibusbBackend::StartWatching(CUsbRunLoop *loop, IUsbHotplugSink *sink)
{
    // Called for its effect: it creates watchContext_ on first use.
    Context();
    libusb_context *ctx = watchContext_;
    if (!ctx || !loop || !sink || loop_)
        return false;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return false;
    // The eventfd is kept across StopWatching and reused by the next start. It is non-blocking so
    // that reading it with nothing pending does not stall the loop.
    if (wakeFd_ < 0)
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        return false;
    loop_ = loop;
    sink_ = sink;
    // Devices already present are enumerated by the caller.
    if (libusb_hotplug_register_callback(ctx,
                                         static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                                           LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                                         LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &CLibusbBackend::OnHotplug,
                                         this, &hotplug_) != LIBUSB_SUCCESS) {
        // Undone so that a later start is not refused by the loop_ test above.
        loop_ = nullptr;
        sink_ = nullptr;
        return false;
    }
    hotplugRegistered_ = true;
    loop_->AddSource(this);
    return true;
}

void CLibusbBackend::StopWatching()
{
    // The loop lets go first, so it no longer calls Prepare or Dispatch on a watch being taken
    // down.
    if (loop_)
        loop_->RemoveSource(this);
    if (hotplugRegistered_ && watchContext_)
        libusb_hotplug_deregister_callback(watchContext_, hotplug_);
    hotplugRegistered_ = false;
    loop_ = nullptr;
    sink_ = nullptr;
    // Events not yet reported are dropped, so a later watch does not deliver them to a new sink.
    std::lock_guard<std::mutex> hold(hotplugLock_);
    hotplugQueue_.clear();
}

void CLibusbBackend::Prepare(std::vector<pollfd> *fds, int *timeoutMs)
{
    if (!watchContext_)
        return;
    if (wakeFd_ >= 0)
        fds->push_back({wakeFd_, POLLIN, 0});
    // The list is fetched again on each pass because libusb's set of descriptors can change.
    const libusb_pollfd **list = libusb_get_pollfds(watchContext_);
    if (list) {
        for (const libusb_pollfd **p = list; *p; ++p)
            fds->push_back({(*p)->fd, static_cast<short>((*p)->events), 0});
        libusb_free_pollfds(list);
    }
    timeval tv{};
    if (libusb_get_next_timeout(watchContext_, &tv) == 1) {
        // The wait is only ever shortened, and a negative value means no limit so far. 1 s and
        // 250000 us give 1250 ms, which replaces -1 or 2000 but not 500.
        int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        if (*timeoutMs < 0 || ms < *timeoutMs)
            *timeoutMs = ms;
    }
}

void CLibusbBackend::Dispatch(const pollfd *, size_t)
{
    if (!watchContext_)
        return;
    // Handles whatever is ready without waiting; the hotplug callbacks this
    // runs are reported here, on this thread.
    timeval zero{};
    // Runs on every pass, whatever descriptor woke the loop, because libusb timeouts make no
    // descriptor ready.
    libusb_handle_events_timeout_completed(watchContext_, &zero, nullptr);
    ReportQueuedHotplug();
}
