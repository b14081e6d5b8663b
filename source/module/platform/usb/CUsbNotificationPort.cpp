/*
 * Turns backend arrivals and removals into callbacks for registered matches and terminations. Both
 * the first enumeration and later arrivals pass through Report, which records the location before
 * calling out; a removal clears that record and fires the terminations tied to it. The maps have
 * no lock, so calls belong on the run loop's thread.
 */
#include "platform/usb/CUsbNotificationPort.h"

CUsbNotificationPort::CUsbNotificationPort(std::vector<IUsbBackend *> backends) : backends_(std::move(backends)) {}

// The backends hold this port as their sink, so watching has to end before its members go.
CUsbNotificationPort::~CUsbNotificationPort() { Detach(); }

bool CUsbNotificationPort::Attach(CUsbRunLoop *loop)
{
    if (!loop || !loop->IsValid())
        return false;
    for (IUsbBackend *backend : backends_) {
        if (backend->StartWatching(loop, this))
            watching_.push_back(backend);
    }
    return !watching_.empty();
}

void CUsbNotificationPort::Detach()
{
    for (IUsbBackend *backend : watching_)
        backend->StopWatching();
    watching_.clear();
}

void CUsbNotificationPort::Report(const Match &match, const UsbDeviceId &id)
{
    // Recorded before the callback runs, so that the callback can already add a termination
    // notification for this device.
    if (!reported_.emplace(id.locationId, id).second)
        return;
    match.callback(match.context, id);
}

UsbReturn CUsbNotificationPort::AddMatchingNotification(uint16_t vendorId, uint16_t productId, MatchCallback callback,
                                                        void *context)
{
    if (!callback)
        return kUsbBadArgument;
    Match match{vendorId, productId, callback, context};
    matches_.push_back(match);
    for (IUsbBackend *backend : backends_) {
        std::vector<UsbDeviceId> present;
        backend->Enumerate(&present);
        for (const UsbDeviceId &id : present)
            if (id.vendorId == vendorId && id.productId == productId)
                Report(match, id);
    }
    return kUsbSuccess;
}

UsbReturn CUsbNotificationPort::AddTerminationNotification(uint32_t locationId, TerminationCallback callback,
                                                           void *context, uint64_t *handle)
{
    if (!callback || !handle)
        return kUsbBadArgument;
    // A device that was never reported, or has gone since, is refused: OnDeviceRemoved would
    // ignore its location and the callback would never come.
    if (!reported_.count(locationId))
        return kUsbNoDevice;
    *handle = nextHandle_++;
    terminations_[*handle] = {locationId, callback, context};
    return kUsbSuccess;
}

void CUsbNotificationPort::RemoveTerminationNotification(uint64_t handle) { terminations_.erase(handle); }

void CUsbNotificationPort::OnDeviceArrived(const UsbDeviceId &id)
{
    // Copied: a callback may add a notification.
    std::vector<Match> matches = matches_;
    for (const Match &match : matches)
        if (match.vendorId == id.vendorId && match.productId == id.productId) {
            Report(match, id);
            return;
        }
}

void CUsbNotificationPort::OnDeviceRemoved(uint32_t locationId)
{
    // Forgetting the location lets a device plugged in there again be reported as new.
    if (!reported_.erase(locationId))
        return;
    // Collected and erased before any callback runs, since a callback may add or remove
    // notifications and disturb the iteration.
    std::vector<Termination> due;
    for (auto it = terminations_.begin(); it != terminations_.end();) {
        if (it->second.locationId == locationId) {
            due.push_back(it->second);
            it = terminations_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Termination &termination : due)
        termination.callback(termination.context, locationId);
}
