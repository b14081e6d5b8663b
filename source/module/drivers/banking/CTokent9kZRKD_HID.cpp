/*
 * Carries a banking token's commands over USB HID. Connect scans the bus, stores the pipe numbers
 * and the interface, then runs the channel handshake. The exchange methods funnel into one routine
 * that wraps a command, writes it packet by packet, reads packets until the answer is whole and
 * unwraps it. An exchange depends on the state a successful scan leaves behind and is refused
 * without it. The interface is opened for a scan or for one exchange, not kept open in between.
 */
#include "drivers/banking/CTokent9kZRKD_HID.h"

#include <vector>

#include "BuildSettings.h"
#include "drivers/banking/HidPacketCodec.h"
#include "drivers/TokenTransactionHolder.h"
#include "drivers/UsbInterfaceCloser.h"
#include "platform/usb/CUsbBus.h"

namespace {

constexpr uint8_t kHidInterface = 1;
constexpr auto kNotReadyPause = std::chrono::milliseconds(1);
// Immediate rescans when the interface will not open.
constexpr int kMaxRescans = 3;

} // namespace

CTokent9kZRKD_HID::CTokent9kZRKD_HID(CSlot *owner, std::string location, bool firstProcess)
    : CBankingToken(owner, std::move(location), firstProcess)
{
}

CTokent9kZRKD_HID::~CTokent9kZRKD_HID() { CTokent9kZRKD_HID::Disconnect(); }

CK_RV CTokent9kZRKD_HID::Disconnect()
{
    ReleaseInterface();
    return CKR_OK;
}

// Settles on the first device at this token's location that opens. Failed ends the attempt;
// Rescan, returned when the interface will not open, asks Connect to look again. The pipe members
// are written after both directions are found, so a failed scan leaves their earlier values alone.
CTokent9kZRKD_HID::Scan CTokent9kZRKD_HID::ScanOnce()
{
    std::vector<UsbDeviceId> candidates;
    CUsbBus::Instance().FindDevices(VARNEX_USB_VENDOR_ID, kProductId, &candidates);
    for (const UsbDeviceId &id : candidates) {
        if (!AtLocation(id))
            continue;
        std::unique_ptr<IUsbDevice> device;
        // A device that will not open is skipped, not fatal, so a later candidate still gets its
        // turn.
        if (CUsbBus::Instance().OpenDevice(id.locationId, &device) != kUsbSuccess || !device ||
            device->Open(true) != kUsbSuccess)
            continue;
        std::unique_ptr<IUsbInterface> found;
        if (device->GetInterface(kHidInterface, &found) != kUsbSuccess || !found) {
            device->Close();
            return Scan::Failed;
        }
        std::shared_ptr<IUsbInterface> pipe(std::move(found));
        // Claimed under the device lock, as every exchange claims it: a
        // claim outside it would refuse the process that holds the lock.
        if (!OpenDeviceLock() || BeginTransaction() != CKR_OK) {
            device->Close();
            return Scan::Failed;
        }
        // Takes over the transaction begun just above, so the returns below need not end it
        // themselves.
        TokenTransactionHolder transaction(this);
        if (pipe->Open() != kUsbSuccess) {
            device->Close();
            return Scan::Rescan;
        }
        // Every pipe but a bulk one: the last IN and the last OUT found.
        // The control pipe's direction is "any", so it is neither.
        uint8_t count = 0, in = 0, out = 0;
        pipe->GetNumEndpoints(&count);
        // The bound is inclusive, since pipe 0 is the control pipe and the endpoints are numbered
        // from 1: with count 2, refs 0, 1 and 2 are looked at. The counter is wider than count, so
        // a count of 255 still ends the loop.
        for (unsigned ref = 0; ref <= count; ++ref) {
            UsbPipeProperties properties;
            if (pipe->GetPipeProperties(static_cast<uint8_t>(ref), &properties) != kUsbSuccess ||
                properties.transferType == UsbTransferType::Bulk)
                continue;
            if (properties.direction == UsbDirection::In)
                in = static_cast<uint8_t>(ref);
            else if (properties.direction == UsbDirection::Out)
                out = static_cast<uint8_t>(ref);
        }
        pipe->Close();
        device->Close();
        if (!in || !out)
            return Scan::Failed;
        inPipe_ = in;
        outPipe_ = out;
        HoldInterface(pipe);
        return Scan::Connected;
    }
    return Scan::Failed;
}

// Does nothing when a device is already held. Otherwise up to four scans run back to back, the
// first and three rescans, going on just while the answer is Rescan.
CK_RV CTokent9kZRKD_HID::Connect()
{
    if (deviceHandle_ != kNoDevice)
        return CKR_OK;
    Scan scan = ScanOnce();
    for (int rescan = 0; scan == Scan::Rescan && rescan < kMaxRescans; ++rescan)
        scan = ScanOnce();
    if (scan != Scan::Connected)
        return CKR_DEVICE_ERROR;
    // A token that did not answer in time tells the slot not to try again.
    if (CK_RV rv = ChannelHandshake(); rv != CKR_OK) {
        // The scan has already stored the interface. If it stayed held, the next Connect would
        // take the early return and report success without a handshake.
        Disconnect();
        return rv == CKR_VENDOR_TOKEN_TIMEOUT ? rv : CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CTokent9kZRKD_HID::LockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer,
                                        uint64_t *answerLength, uint32_t timeoutMs)
{
    return HidExchangeLocked(command, length, answer, answerLength, timeoutMs);
}

CK_RV CTokent9kZRKD_HID::UnlockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer,
                                          uint64_t *answerLength, uint32_t timeoutMs)
{
    return HidExchange(command, length, answer, answerLength, timeoutMs);
}

CK_RV CTokent9kZRKD_HID::HidExchangeLocked(const uint8_t *command, uint64_t length, uint8_t *answer,
                                           uint64_t *answerLength, uint32_t timeoutMs)
{
    return Exchange(true, command, length, answer, answerLength, timeoutMs);
}

CK_RV CTokent9kZRKD_HID::HidExchange(const uint8_t *command, uint64_t length, uint8_t *answer,
                                     uint64_t *answerLength, uint32_t timeoutMs)
{
    return Exchange(false, command, length, answer, answerLength, timeoutMs);
}

// Wraps before taking the lock, so a command that cannot be wrapped is refused without touching
// the device.
CK_RV CTokent9kZRKD_HID::Exchange(bool locked, const uint8_t *command, uint64_t length, uint8_t *answer,
                                  uint64_t *answerLength, uint32_t timeoutMs)
{
    // A reference of its own keeps the interface alive for this exchange even if the member is
    // released meanwhile.
    std::shared_ptr<IUsbInterface> pipe = Interface();
    if (deviceHandle_ == kNoDevice || !pipe)
        return CKR_GENERAL_ERROR;
    SecureBuffer wrapped(HidPacketCodec::kMessageBuffer);
    uint64_t wrappedLength = 0;
    if (!WrapCommand(command, length, wrapped.data(), wrapped.size(), &wrappedLength))
        return CKR_ARGUMENTS_BAD;
    bool inTransaction = false;
    if (locked) {
        if (CK_RV rv = BeginTransaction(); rv != CKR_OK)
            return rv;
        inTransaction = true;
    }
    TokenTransactionHolder transaction(inTransaction ? this : nullptr);
    // Taken after the lock is won, so waiting for another process does not use up the timeout. One
    // deadline covers both directions: of 3000 ms, 500 spent writing leave 2500 for the answer.
    const uint64_t deadline = NowMs() + timeoutMs;
    if (pipe->Open() != kUsbSuccess)
        return CKR_DEVICE_ERROR;
    UsbInterfaceCloser closer(*pipe);
    if (!answer || !answerLength)
        return CKR_DEVICE_ERROR;

    uint8_t packet[HidPacketCodec::kPacketSize];
    uint64_t sent = 0;
    // A wrapped length of 130 goes out as chunks of 58, 58 and 14 bytes at offsets 0, 58 and 116.
    do {
        const size_t chunk = HidPacketCodec::BuildPacket(wrapped.data(), wrappedLength, sent, packet);
        const UsbReturn rc = pipe->WritePipe(outPipe_, packet, sizeof packet, TransferTimeout(deadline));
        // Wiped before the result is looked at, so the failure return leaves no command bytes on
        // the stack either.
        SecureWipe(packet, sizeof packet);
        if (rc != kUsbSuccess)
            return CKR_DEVICE_ERROR;
        sent += chunk;
    } while (sent < wrappedLength);

    SecureBuffer received(HidPacketCodec::kMessageBuffer);
    HidAnswerAssembler assembler(received.data(), received.size());
    for (;;) {
        // A token that never gets ready, or never finishes, must not hold
        // the lock for ever.
        if (NowMs() >= deadline)
            return CKR_DEVICE_ERROR;
        // Set anew for each read, because ReadPipe takes the room in it and leaves the number of
        // bytes read.
        uint32_t size = sizeof packet;
        const UsbReturn rc = pipe->ReadPipe(inPipe_, packet, &size, TransferTimeout(deadline));
        if (rc != kUsbSuccess) {
            *answerLength = 0;
            return CKR_DEVICE_ERROR;
        }
        const HidAnswerAssembler::Step step = assembler.Accept(packet, size);
        SecureWipe(packet, sizeof packet);
        if (step == HidAnswerAssembler::Step::Complete)
            break;
        if (step == HidAnswerAssembler::Step::Broken)
            return CKR_DEVICE_ERROR;
        // The pause is for a token that is not ready; after a Piece the next packet is read at
        // once.
        if (step == HidAnswerAssembler::Step::NotReady)
            Pause(kNotReadyPause);
    }
    return UnwrapAnswer(received.data(), assembler.Total(), answer, answerLength);
}
