/*
 * Answers the usbfs ioctls of one token by turning them into requests on the emulator connection.
 * OnIoctl takes the lock, finds or makes the calling client's OpenFile, lets Handle dispatch and
 * completes the client with the result. Who holds an interface is recorded twice, in claimers_ and
 * in the claimed bits of the file, and both must change together. An interface never has a kernel
 * driver and a claimer at once. A submitted URB is carried out within its ioctl and queued on its
 * file, from which Reap hands it back in submission order.
 */
#include "support/usbfs/CUsbfsDevice.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The emulator's tokens answer well within this; a token pulled in the
// middle of a command closes its socket, which ends the wait at once.
constexpr uint32_t kWireTimeoutMs = 20000;
// The reap-after-disconnect flag is a promise that Handle keeps by letting reaps through once the
// token is gone.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// The width of OpenFile::claimed; a higher number would shift past its 32 bits.
constexpr unsigned kMaxInterfaces = 32;

// How a URB ends when the device answered the transfer with rc.
int UrbStatus(UsbReturn rc)
{
    // The value goes into the URB's status, not into the ioctl's result: a stalled transfer is
    // still a successful submission, and the client finds -EPIPE when it reaps.
    switch (rc) {
    case kUsbSuccess:
        return 0;
    case kUsbPipeStalled:
        return -EPIPE;
    case kUsbTransactionTimeout:
        return -ETIMEDOUT;
    case kUsbNoDevice:
        return -ENODEV;
    case kUsbOverrun:
        return -EOVERFLOW;
    case kUsbAborted:
        return -ENOENT;
    default:
        return -EPROTO;
    }
}

// The bytes the ioctl's argument points at; the caller unrefs it.
UMockdevIoctlData *Resolve(UMockdevIoctlData *data, size_t offset, size_t length)
{
    // Failure shows only as a null result, which the callers turn into -EFAULT; the error's text
    // is dropped.
    GError *error = nullptr;
    UMockdevIoctlData *resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error)
        g_error_free(error);
    return resolved;
}

// Drops one reference at the end of the scope, so that the many early returns need no cleanup.
// Null is allowed. Copying is deleted because two owners would drop the same reference twice.
struct DataRef {
    explicit DataRef(UMockdevIoctlData *d) : data(d) {}
    ~DataRef()
    {
        if (data)
            g_object_unref(data);
    }
    DataRef(const DataRef &) = delete;
    DataRef &operator=(const DataRef &) = delete;
    UMockdevIoctlData *data;
};

} // namespace

// Members are initialized in the order the class declares them: drivers_ must copy the list before
// kernelDrivers_ moves it away, and claimers_ takes its size from drivers_. Reordering the
// declarations could leave drivers_ empty.
CUsbfsDevice::CUsbfsDevice(std::shared_ptr<CEmuConnection> wire, std::vector<std::string> kernelDrivers,
                           std::string name)
    : wire_(std::move(wire)), handler_(umockdev_ioctl_base_new()), drivers_(kernelDrivers),
      kernelDrivers_(std::move(kernelDrivers)), claimers_(drivers_.size(), nullptr), name_(std::move(name))
{
    // The callbacks get a bare this, so the object must stay at its address and disconnect them
    // before it dies.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&CUsbfsDevice::OnIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&CUsbfsDevice::OnVanished), this);
    ReopenInterfaces();
}

CUsbfsDevice::~CUsbfsDevice()
{
    // Comes first, since the testbed may hold its own reference to the handler and keep it alive
    // after this object. URBs that nobody reaped still carry a reference from SubmitUrb.
    g_signal_handlers_disconnect_by_data(handler_, this);
    for (auto &entry : files_)
        for (UMockdevIoctlData *urb : entry.second.reapable)
            g_object_unref(urb);
    g_object_unref(handler_);
}

// Prints only real changes, as "unbind 0 usbhid NAME" for instance. The assignment must come after
// the printing, because was refers to the very string it overwrites.
void CUsbfsDevice::SetDriver(size_t interface, const std::string &driver)
{
    const std::string &was = drivers_[interface];
    if (was == driver)
        return;
    std::printf("%s %zu %s %s\n", driver.empty() ? "unbind" : "bind", interface,
                driver.empty() ? was.c_str() : driver.c_str(), name_.c_str());
    std::fflush(stdout);
    drivers_[interface] = driver;
}

void CUsbfsDevice::MarkGone()
{
    // OnIoctl holds the same lock throughout Handle, so a request already running ends before the
    // flag changes.
    std::lock_guard<std::mutex> hold(lock_);
    gone_ = true;
}

void CUsbfsDevice::ReopenInterfaces()
{
    // The double's own connection holds every interface of the emulator's
    // device; who may use them is this class's business.
    for (size_t i = 0; i < drivers_.size(); ++i) {
        // Runs at construction and again after a reset, with the interface's index as the
        // argument.
        emuwire::Request request;
        request.op = emuwire::kOpOpenInterface;
        request.arg = static_cast<uint8_t>(i);
        request.timeoutMs = kWireTimeoutMs;
        emuwire::Answer answer;
        wire_->Call(request, &answer);
    }
}

gboolean CUsbfsDevice::OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    auto *device = static_cast<CUsbfsDevice *>(self);
    long result;
    {
        std::lock_guard<std::mutex> hold(device->lock_);
        // There is no callback for opening: the record is made at the client's first ioctl, with
        // no claims and an empty queue.
        OpenFile &file = device->files_[client];
        file.client = client;
        result = device->Handle(client, file);
    }
    // Splits Handle's single value into the result and errno: -EBUSY becomes -1 with EBUSY, while
    // 0 passes through with errno 0.
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, static_cast<int>(-result));
    else
        umockdev_ioctl_client_complete(client, result, 0);
    // Tells umockdev that the ioctl was dealt with here.
    return TRUE;
}

void CUsbfsDevice::OnVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    // A closed file (or a dead process) gives its claims back; the kernel
    // driver stays unbound, as after usbfs's release.
    auto *device = static_cast<CUsbfsDevice *>(self);
    std::lock_guard<std::mutex> hold(device->lock_);
    auto file = device->files_.find(client);
    if (file == device->files_.end())
        return;
    // Clears only this client's entries. The file's claimed bits need no clearing, as they go with
    // its record below.
    for (UMockdevIoctlClient *&claimer : device->claimers_)
        if (claimer == client)
            claimer = nullptr;
    for (UMockdevIoctlData *urb : file->second.reapable)
        g_object_unref(urb);
    device->files_.erase(file);
}

long CUsbfsDevice::Handle(UMockdevIoctlClient *client, OpenFile &file)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // Reaps stay possible so that finished URBs can be collected. With two queued at the pull, two
    // reaps succeed and the third gets -ENODEV from Reap.
    if (gone_ && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY)
        return -ENODEV;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        DataRef caps(Resolve(arg, 0, sizeof(uint32_t)));
        if (!caps.data)
            return -EFAULT;
        std::memcpy(caps.data->data, &kCapabilities, sizeof kCapabilities);
        return 0;
    }
    case USBDEVFS_SUBMITURB:
        return SubmitUrb(file, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return Reap(file, arg);
    case USBDEVFS_DISCARDURB:
        // Every URB completed when it was submitted: nothing is in flight.
        return -EINVAL;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT: {
        DataRef value(Resolve(arg, 0, sizeof(unsigned)));
        if (!value.data)
            return -EFAULT;
        unsigned number = 0;
        std::memcpy(&number, value.data->data, sizeof number);
        if (request == USBDEVFS_CLAIMINTERFACE)
            return Claim(file, number);
        if (request == USBDEVFS_RELEASEINTERFACE)
            return Release(file, number);
        // For a clear the argument is an endpoint address, such as 0x81, not an interface number,
        // so the interface has to be looked up before its claim is checked.
        const long interface = InterfaceOf(static_cast<uint8_t>(number));
        if (interface < 0)
            return interface;
        if (long rc = CheckInterface(file, static_cast<unsigned>(interface)); rc < 0)
            return rc;
        emuwire::Request clear;
        clear.op = emuwire::kOpClearStall;
        clear.arg = static_cast<uint8_t>(number);
        clear.timeoutMs = kWireTimeoutMs;
        emuwire::Answer answer;
        return wire_->Call(clear, &answer) == kUsbSuccess ? 0 : -EIO;
    }
    case USBDEVFS_GETDRIVER:
        return GetDriver(file, arg);
    case USBDEVFS_IOCTL:
        return DriverIoctl(file, arg);
    case USBDEVFS_DISCONNECT_CLAIM: {
        DataRef claim(Resolve(arg, 0, sizeof(usbdevfs_disconnect_claim)));
        if (!claim.data)
            return -EFAULT;
        usbdevfs_disconnect_claim what{};
        std::memcpy(&what, claim.data->data, sizeof what);
        if (what.interface >= drivers_.size())
            return -EINVAL;
        std::string &driver = drivers_[what.interface];
        // Bounded by the field's size, since the client's name may fill it without a terminator.
        const bool named = std::strncmp(driver.c_str(), what.driver, sizeof what.driver) == 0;
        // With "usbhid" bound, IF_DRIVER naming "usb-storage" gives false: the driver stays and
        // Claim below answers -EBUSY. EXCEPT_DRIVER naming "usbfs" gives true: the driver is
        // unbound and the claim can succeed.
        const bool take = (what.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER)       ? named
                          : (what.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) ? !named
                                                                                   : true;
        if (!driver.empty() && take)
            SetDriver(what.interface, "");
        return Claim(file, what.interface);
    }
    case USBDEVFS_RESET: {
        emuwire::Request reset;
        reset.op = emuwire::kOpReEnumerate;
        reset.timeoutMs = kWireTimeoutMs;
        emuwire::Answer answer;
        if (wire_->Call(reset, &answer) != kUsbSuccess)
            return -ENODEV;
        // The device has re-enumerated, so the connection's interfaces are opened anew. The
        // clients' claims and the driver bindings stay as they were.
        ReopenInterfaces();
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

// Compares the whole address, direction bit included: 0x81 and 0x01 are different endpoints and
// may belong to different interfaces.
long CUsbfsDevice::InterfaceOf(uint8_t endpoint) const
{
    const emuwire::Descriptor &d = wire_->Descriptor();
    for (size_t i = 0; i < d.interfaces.size(); ++i)
        for (const emuwire::Endpoint &ep : d.interfaces[i])
            if (ep.address == endpoint)
                return static_cast<long>(i);
    return -ENOENT;
}

long CUsbfsDevice::Claim(OpenFile &file, unsigned number)
{
    if (number >= kMaxInterfaces)
        return -EINVAL;
    if (number >= drivers_.size())
        return -ENOENT;
    // Must precede the busy test, or a file claiming its own interface again would get -EBUSY.
    if (claimers_[number] == file.client)
        return 0;
    if (claimers_[number] || !drivers_[number].empty())
        return -EBUSY;
    claimers_[number] = file.client;
    file.claimed |= 1u << number;
    return 0;
}

long CUsbfsDevice::Release(OpenFile &file, unsigned number)
{
    // Only the file that holds the claim can give it back. The kernel driver is not bound again
    // here; that takes USBDEVFS_CONNECT.
    if (number >= drivers_.size() || !(file.claimed & (1u << number)))
        return -EINVAL;
    file.claimed &= ~(1u << number);
    claimers_[number] = nullptr;
    return 0;
}

long CUsbfsDevice::CheckInterface(OpenFile &file, unsigned number)
{
    // The range test keeps the shift within 32 bits. A number such as 0xFF falls through to Claim,
    // which answers -EINVAL.
    if (number < kMaxInterfaces && (file.claimed & (1u << number)))
        return 0;
    // usbfs claims a free interface for the file that uses it unclaimed.
    return Claim(file, number);
}

long CUsbfsDevice::GetDriver(OpenFile &, UMockdevIoctlData *arg)
{
    DataRef data(Resolve(arg, 0, sizeof(usbdevfs_getdriver)));
    if (!data.data)
        return -EFAULT;
    auto *get = reinterpret_cast<usbdevfs_getdriver *>(data.data->data);
    if (get->interface >= drivers_.size())
        return -EINVAL;
    // A claimed interface reports "usbfs" as its driver; one with neither claimer nor driver has
    // an empty name and gives -ENODATA.
    const char *name = claimers_[get->interface] ? "usbfs" : drivers_[get->interface].c_str();
    if (!*name)
        return -ENODATA;
    std::memset(get->driver, 0, sizeof get->driver);
    std::strncpy(get->driver, name, sizeof get->driver - 1);
    return 0;
}

long CUsbfsDevice::DriverIoctl(OpenFile &, UMockdevIoctlData *arg)
{
    DataRef data(Resolve(arg, 0, sizeof(usbdevfs_ioctl)));
    if (!data.data)
        return -EFAULT;
    usbdevfs_ioctl command{};
    std::memcpy(&command, data.data->data, sizeof command);
    // ifno is signed, so a negative value is refused before the cast could make it a huge index.
    if (command.ifno < 0 || static_cast<size_t>(command.ifno) >= drivers_.size())
        return -EINVAL;
    const size_t n = static_cast<size_t>(command.ifno);
    switch (command.ioctl_code) {
    case USBDEVFS_DISCONNECT:
        // Unbinds whichever driver has it, usbfs included, as the kernel does.
        if (claimers_[n]) {
            // The bit must go from the losing file too, or CheckInterface would still let its
            // transfers through.
            for (auto &entry : files_)
                if (entry.first == claimers_[n])
                    entry.second.claimed &= ~(1u << n);
            claimers_[n] = nullptr;
            return 0;
        }
        if (drivers_[n].empty())
            return -ENODATA;
        SetDriver(n, "");
        return 0;
    case USBDEVFS_CONNECT:
        if (claimers_[n])
            return -EBUSY;
        // Binds the driver the interface started with. If it is bound already, SetDriver does
        // nothing and the call still succeeds.
        SetDriver(n, kernelDrivers_[n]);
        return 0;
    default:
        return -ENOTTY;
    }
}

// A negative return means that the URB was refused and will not be reapable. Once the request has
// gone to the device, the return is 0 and the outcome, good or bad, is in the URB.
long CUsbfsDevice::SubmitUrb(OpenFile &file, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData)
        return -EFAULT;
    DataRef urbHold(urbData);
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
    if (urb->buffer_length < 0 || static_cast<uint32_t>(urb->buffer_length) > emuwire::kMaxData)
        return -EINVAL;
    const uint32_t length = static_cast<uint32_t>(urb->buffer_length);
    // Follows the buffer pointer stored inside the client's URB. A zero length has no buffer to
    // resolve, so null is then no fault.
    DataRef buffer(length ? Resolve(urbData, offsetof(usbdevfs_urb, buffer), length) : nullptr);
    if (length && !buffer.data)
        return -EFAULT;
    uint8_t *bytes = buffer.data ? buffer.data->data : nullptr;

    emuwire::Request request;
    request.timeoutMs = kWireTimeoutMs;
    bool in = false;
    uint32_t capacity = 0;
    uint8_t *answerAt = bytes;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (length < 8)
            return -EINVAL;
        request.op = emuwire::kOpControl;
        request.bmRequestType = bytes[0];
        request.bRequest = bytes[1];
        request.wValue = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
        request.wIndex = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
        const uint16_t wLength = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
        // length is at least 8 here, so the subtraction cannot wrap. A buffer of 72 bytes leaves
        // room for a wLength of up to 64 after the setup packet.
        if (wLength > length - 8)
            return -EINVAL;
        // For 0x21 the type is 1 (class) and the recipient 1 (interface), so a claim is needed;
        // 0xC0 has type 2 (vendor) and passes without one.
        const unsigned type = (request.bmRequestType >> 5) & 3;
        const unsigned recipient = request.bmRequestType & 0x1F;
        // usbfs lets vendor requests through; a class or standard request to
        // an interface, or to an endpoint other than 0, needs its interface.
        if (type != 2 && recipient == 1) {
            if (long rc = CheckInterface(file, request.wIndex & 0xFF); rc < 0)
                return rc;
        } else if (type != 2 && recipient == 2 && (request.wIndex & 0x7F) != 0) {
            const long interface = InterfaceOf(static_cast<uint8_t>(request.wIndex & 0xFF));
            if (interface < 0)
                return interface;
            if (long rc = CheckInterface(file, static_cast<unsigned>(interface)); rc < 0)
                return rc;
        }
        in = (request.bmRequestType & 0x80) != 0;
        // Data starts after the 8 setup bytes, which count neither in the capacity nor in
        // actual_length.
        capacity = wLength;
        answerAt = bytes + 8;
        if (in)
            request.length = wLength;
        else
            request.data.assign(bytes + 8, bytes + 8 + wLength);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
        const long interface = InterfaceOf(urb->endpoint);
        if (interface < 0)
            return interface;
        if (long rc = CheckInterface(file, static_cast<unsigned>(interface)); rc < 0)
            return rc;
        in = (urb->endpoint & 0x80) != 0;
        capacity = length;
        request.arg = urb->endpoint;
        if (in) {
            request.op = emuwire::kOpReadPipe;
            request.length = length;
        } else {
            request.op = emuwire::kOpWritePipe;
            if (length)
                request.data.assign(bytes, bytes + length);
        }
    } else {
        return -EINVAL;
    }

    emuwire::Answer answer;
    // Waits for the answer with lock_ held, so other ioctls on this device wait as well.
    const UsbReturn rc = wire_->Call(request, &answer);
    int status = UrbStatus(rc);
    uint32_t moved = 0;
    if (rc == kUsbSuccess && in) {
        // An answer of 70 bytes to a capacity of 64 copies 64 and ends with -EOVERFLOW. The copy
        // is skipped for 0 bytes, when answerAt may be null.
        moved = std::min<uint32_t>(static_cast<uint32_t>(answer.data.size()), capacity);
        if (moved)
            std::memcpy(answerAt, answer.data.data(), moved);
        // More than the buffer holds: the host controller's babble.
        if (answer.data.size() > capacity)
            status = -EOVERFLOW;
    } else if (rc == kUsbSuccess) {
        moved = capacity;
    }
    urb->status = status;
    urb->actual_length = static_cast<int>(moved);
    // urbHold drops its reference on return, so the queue needs one of its own; Reap, OnVanished
    // or the destructor releases it.
    g_object_ref(urbData);
    file.reapable.push_back(urbData);
    return 0;
}

long CUsbfsDevice::Reap(OpenFile &file, UMockdevIoctlData *arg)
{
    if (file.reapable.empty())
        return gone_ ? -ENODEV : -EAGAIN;
    // Resolved before the URB is taken off the queue, so that a bad pointer leaves it there for
    // another try.
    DataRef slot(Resolve(arg, 0, sizeof(void *)));
    if (!slot.data)
        return -EFAULT;
    UMockdevIoctlData *urb = file.reapable.front();
    file.reapable.pop_front();
    // The client gets back the address of its own URB, by which it recognizes the transfer. The
    // queue's reference is dropped only after that.
    umockdev_ioctl_data_set_ptr(slot.data, 0, urb);
    g_object_unref(urb);
    return 0;
}
