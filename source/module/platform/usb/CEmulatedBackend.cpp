/*
 * Presents a directory of sockets as a USB bus. Enumerate and Describe open each device briefly to
 * read its identity, while OpenDevice hands the live connection to the caller. StartWatching adds
 * the object to a run loop, which then collects the inotify descriptor through Prepare and
 * delivers its events through Dispatch. The set reported_ ties these together: Dispatch and Rescan
 * compare against it, so the sink hears of an arrival or a removal only when the known state
 * changes.
 */
#include "platform/usb/CEmulatedBackend.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "ipc/RuntimeDirectory.h"
#include "platform/usb/CEmulatedDevice.h"
#include "platform/usb/EmuWire.h"

namespace {
// Bounds the wait for a virtual device to describe itself.
constexpr uint32_t kDescribeTimeoutMs = 2000;
} // namespace

CEmulatedBackend::CEmulatedBackend(std::string busDir) : busDir_(std::move(busDir)) {}

// The loop holds a plain pointer to this object, so the watch must end before the members go.
CEmulatedBackend::~CEmulatedBackend() { StopWatching(); }

bool CEmulatedBackend::BusDir(std::string *dir)
{
    // The default directory is looked up and checked again on each call and is not stored in
    // busDir_.
    if (busDir_.empty()) {
        std::string found;
        if (RuntimeDirectory::GetSubdirectory("usb", &found) != kServiceOk)
            return false;
        *dir = found;
        return true;
    }
    if (RuntimeDirectory::EnsurePrivateDirectory(busDir_) != kServiceOk)
        return false;
    *dir = busDir_;
    return true;
}

UsbReturn CEmulatedBackend::OpenDevice(uint32_t locationId, std::unique_ptr<IUsbDevice> *out)
{
    if (!out)
        return kUsbBadArgument;
    std::string dir;
    if (!BusDir(&dir))
        return kUsbNoDevice;
    char name[9];
    emuwire::FormatLocationName(locationId, name);
    auto connection = std::make_shared<CEmuConnection>();
    UsbReturn rc = connection->Connect(dir + "/" + name, kDescribeTimeoutMs);
    if (rc != kUsbSuccess)
        return rc;
    // The file name is only a label: the device must itself claim the location asked for, or a
    // renamed socket would answer for another device.
    if (connection->Descriptor().locationId != locationId)
        return kUsbNoDevice;
    *out = std::make_unique<CEmulatedDevice>(std::move(connection));
    return kUsbSuccess;
}

bool CEmulatedBackend::Describe(uint32_t locationId, UsbDeviceId *id)
{
    std::unique_ptr<IUsbDevice> device;
    // The device is opened only to read its descriptor; the connection closes when this function
    // returns.
    if (OpenDevice(locationId, &device) != kUsbSuccess)
        return false;
    *id = device->Id();
    return true;
}

void CEmulatedBackend::Enumerate(std::vector<UsbDeviceId> *devices)
{
    std::string dir;
    if (!devices || !BusDir(&dir))
        return;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::set<uint32_t> locations;  // in location order, whatever readdir gives
    while (dirent *entry = readdir(d)) {
        uint32_t location;
        if (emuwire::ParseLocationName(entry->d_name, &location))
            locations.insert(location);
    }
    closedir(d);
    for (uint32_t location : locations) {
        UsbDeviceId id;
        if (Describe(location, &id))
            devices->push_back(id);
    }
}

bool CEmulatedBackend::StartWatching(CUsbRunLoop *loop, IUsbHotplugSink *sink)
{
    // One watch at a time: a second start fails until StopWatching has reset inotifyFd_.
    if (!loop || !sink || inotifyFd_ != -1)
        return false;
    std::string dir;
    if (!BusDir(&dir))
        return false;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd == -1)
        return false;
    // A device appears by being renamed into place once it listens, or by
    // being created; it goes by being unlinked or renamed away.
    if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) == -1) {
        close(fd);
        return false;
    }
    inotifyFd_ = fd;
    loop_ = loop;
    sink_ = sink;
    loop_->AddSource(this);
    // What is present now counts as reported: the caller enumerates it.
    std::vector<UsbDeviceId> present;
    // The watch is already in place, so a device that appears during this scan also leaves an
    // event, which reported_ then filters out. The caller should enumerate after this call, since
    // a device that came after an earlier enumeration but before this scan is not announced.
    Enumerate(&present);
    for (const UsbDeviceId &id : present)
        reported_.insert(id.locationId);
    return true;
}

void CEmulatedBackend::StopWatching()
{
    if (loop_)
        loop_->RemoveSource(this);
    if (inotifyFd_ != -1)
        close(inotifyFd_);
    inotifyFd_ = -1;
    loop_ = nullptr;
    sink_ = nullptr;
    reported_.clear();
}

void CEmulatedBackend::Prepare(std::vector<pollfd> *fds, int *)
{
    if (inotifyFd_ != -1)
        fds->push_back({inotifyFd_, POLLIN, 0});
}

void CEmulatedBackend::Dispatch(const pollfd *fds, size_t count)
{
    // Prepare adds a single descriptor, so entry 0 is taken to be the inotify one.
    if (count == 0 || !(fds[0].revents & POLLIN) || inotifyFd_ == -1)
        return;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so the loop ends here once the queue is empty, and also
        // when a sink callback has stopped the watch and set inotifyFd_ to -1.
        if (n <= 0)
            return;
        // Records vary in length: a header, then event.len bytes of padded name. With a 16-byte
        // header and a len of 16, the next record starts 32 bytes further on.
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + pos, sizeof event);
            const char *name = buffer + pos + sizeof(inotify_event);
            pos += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (pos > n)
                return;
            // An overflow record carries no name, so it has to be handled before the test for an
            // empty name would skip it.
            if (event.mask & IN_Q_OVERFLOW) {
                Rescan();
                continue;
            }
            uint32_t location;
            if (event.len == 0 || strnlen(name, event.len) == event.len ||
                !emuwire::ParseLocationName(name, &location))
                continue;
            if (!sink_)
                return;
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
                UsbDeviceId id;
                // A device that cannot be described is not recorded, so its later removal is not
                // reported either.
                if (reported_.count(location) == 0 && Describe(location, &id)) {
                    reported_.insert(location);
                    sink_->OnDeviceArrived(id);
                }
            } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
                if (reported_.erase(location))
                    sink_->OnDeviceRemoved(location);
            }
        }
    }
}

void CEmulatedBackend::Rescan()
{
    std::vector<UsbDeviceId> present;
    Enumerate(&present);
    std::set<uint32_t> now;
    for (const UsbDeviceId &id : present)
        now.insert(id.locationId);
    // Removals are collected first because erasing from reported_ while iterating over it would
    // invalidate the iterator. With 1 and 2 reported and 2 and 3 present, the sink gets the
    // removal of 1, then the arrival of 3.
    std::set<uint32_t> gone;
    for (uint32_t location : reported_)
        if (!now.count(location))
            gone.insert(location);
    for (uint32_t location : gone) {
        reported_.erase(location);
        if (sink_)
            sink_->OnDeviceRemoved(location);
    }
    for (const UsbDeviceId &id : present) {
        if (reported_.insert(id.locationId).second && sink_)
            sink_->OnDeviceArrived(id);
    }
}
