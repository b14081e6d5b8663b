/*
 * Carries wrapped APDUs to a USB token over bulk pipes, and finds, claims, reopens and releases
 * its interface. Connect stores an interface that stays closed between exchanges, then runs the
 * channel handshake. Both exchange variants wrap the command, open the interface and send the
 * first wrapper; RunPhases then sends the data, checks the status, requests the answer and unwraps
 * it. A single deadline spans these transfers. The locked variant fails on the first fault, while
 * the unlocked one may call Reopen and start over, but only if that first wrapper did not get
 * through.
 */
#include "drivers/banking/CTokent9kZRKD.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "BuildSettings.h"
#include "drivers/banking/BulkOnlyCodec.h"
#include "drivers/TokenTransactionHolder.h"
#include "drivers/UsbInterfaceCloser.h"
#include "platform/usb/CUsbBus.h"

namespace {

constexpr uint8_t kPipeIn = 1;
constexpr uint8_t kPipeOut = 2;
// Largest single write of command data. A full 0x1040-byte buffer goes out as 2048, 2048 and 64
// bytes.
constexpr uint32_t kOutPiece = 0x800;
constexpr auto kReadPause = std::chrono::microseconds(50);
constexpr auto kReEnumerateWait = std::chrono::seconds(2);
// Bounds the token's faults cannot pass: restarts of the unlocked exchange
// after a reopen, and rescans of Reopen after an exclusive-access open.
constexpr int kMaxRestarts = 3;
// Both loops count from 0 and include their bound, so 3 allows four scans here and four attempts
// in BulkExchange.
constexpr int kMaxRescans = 3;

} // namespace

CTokent9kZRKD::CTokent9kZRKD(CSlot *owner, std::string location, bool firstProcess)
    : CBankingToken(owner, std::move(location), firstProcess)
{
}

// The qualified name spells out that this class's own Disconnect runs; virtual dispatch in a
// destructor reaches no further derived override.
CTokent9kZRKD::~CTokent9kZRKD() { CTokent9kZRKD::Disconnect(); }

CK_RV CTokent9kZRKD::Disconnect()
{
    ReleaseInterface();
    return CKR_OK;
}

// The request goes out first, while the caller still has the device open. Its result is ignored
// and the return is CKR_OK regardless. The caller keeps ownership of the device and closes it
// afterwards.
CK_RV CTokent9kZRKD::ReEnumerate(IUsbDevice &device)
{
    device.ReEnumerate();
    Disconnect();
    Pause(kReEnumerateWait);
    return CKR_OK;
}

CK_RV CTokent9kZRKD::Connect()
{
    // An existing connection is kept as it is, without a new handshake.
    if (deviceHandle_ != kNoDevice)
        return CKR_OK;
    std::vector<UsbDeviceId> candidates;
    CUsbBus::Instance().FindDevices(VARNEX_USB_VENDOR_ID, kProductId, &candidates);
    bool connected = false;
    for (const UsbDeviceId &id : candidates) {
        // A device at another location is never opened.
        if (!AtLocation(id))
            continue;
        std::unique_ptr<IUsbDevice> device;
        if (CUsbBus::Instance().OpenDevice(id.locationId, &device) != kUsbSuccess || !device)
            continue;
        const UsbReturn opened = device->Open(false);
        if (opened == kUsbExclusiveAccess)
            ReEnumerate(*device); // and on as if it had opened
        else if (opened != kUsbSuccess)
            continue;
        std::unique_ptr<IUsbInterface> found;
        // Claimed under the device lock, as every exchange claims it: a
        // claim outside it would refuse the process that holds the lock.
        if (device->GetInterface(0, &found) == kUsbSuccess && found && OpenDeviceLock() &&
            BeginTransaction() == CKR_OK) {
            // Declared before pipe and outliving it, so the claim and the close below both happen
            // inside the transaction.
            TokenTransactionHolder transaction(this);
            std::shared_ptr<IUsbInterface> pipe(std::move(found));
            const UsbReturn claimed = pipe->Open();
            // Exclusive access means someone else has the interface just now. That is enough to
            // connect, since the claim is not kept anyway; only a claim that succeeded is closed
            // again.
            if (claimed == kUsbSuccess || claimed == kUsbExclusiveAccess) {
                HoldInterface(pipe);
                connected = true;
            }
            // Each exchange claims it again for itself.
            if (claimed == kUsbSuccess)
                pipe->Close();
        }
        // The first device opened at this location settles the search, whether or not its
        // interface could be claimed.
        device->Close();
        break;
    }
    if (!connected)
        return CKR_DEVICE_ERROR;
    // A token that did not answer in time tells the slot not to try again.
    if (CK_RV rv = ChannelHandshake(); rv != CKR_OK) {
        // A failed handshake gives the interface up, so no half-prepared connection stays behind.
        Disconnect();
        return rv == CKR_VENDOR_TOKEN_TIMEOUT ? rv : CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Unlike Connect, it runs no handshake and begins no transaction. An interface held elsewhere
// leads to re-enumeration and a fresh device search, as the list just read may no longer apply.
// With the two-second wait in each pass, four such passes block for at least 8 seconds.
CK_RV CTokent9kZRKD::Reopen()
{
    for (int pass = 0; pass <= kMaxRescans; ++pass) {
        std::vector<UsbDeviceId> candidates;
        CUsbBus::Instance().FindDevices(VARNEX_USB_VENDOR_ID, kProductId, &candidates);
        bool rescan = false;
        for (const UsbDeviceId &id : candidates) {
            if (!AtLocation(id))
                continue;
            std::unique_ptr<IUsbDevice> device;
            if (CUsbBus::Instance().OpenDevice(id.locationId, &device) != kUsbSuccess || !device ||
                device->Open(false) != kUsbSuccess)
                continue;
            std::unique_ptr<IUsbInterface> found;
            if (device->GetInterface(0, &found) != kUsbSuccess || !found) {
                device->Close();
                return CKR_DEVICE_ERROR;
            }
            std::shared_ptr<IUsbInterface> pipe(std::move(found));
            const UsbReturn claimed = pipe->Open();
            if (claimed == kUsbExclusiveAccess) {
                // Must come before Close, because the request is made through the open device.
                ReEnumerate(*device);
                device->Close();
                rescan = true;
                break;
            }
            CK_RV rv = CKR_DEVICE_ERROR;
            if (claimed == kUsbSuccess && OpenDeviceLock()) {
                HoldInterface(pipe);
                rv = CKR_OK;
            }
            // Each exchange opens the interface itself.
            pipe->Close();
            device->Close();
            return rv;
        }
        // No device was re-enumerated, so another scan has nothing new to wait for.
        if (!rescan)
            return CKR_DEVICE_ERROR;
    }
    return CKR_DEVICE_ERROR;
}

CK_RV CTokent9kZRKD::LockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer,
                                    uint64_t *answerLength, uint32_t timeoutMs)
{
    return BulkExchangeLocked(command, length, answer, answerLength, timeoutMs);
}

CK_RV CTokent9kZRKD::UnlockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer,
                                      uint64_t *answerLength, uint32_t timeoutMs)
{
    return BulkExchange(command, length, answer, answerLength, timeoutMs);
}

CTokent9kZRKD::FirstWrite CTokent9kZRKD::WriteCommandWrapper(IUsbInterface &pipe, uint64_t wrappedLength,
                                                             uint64_t deadlineMs, bool mayReopen)
{
    uint8_t cbw[BulkOnlyCodec::kCbwSize];
    BulkOnlyCodec::BuildCbw(static_cast<uint32_t>(wrappedLength), BulkOnlyCodec::kFlagsOut, cbw);
    const UsbReturn rc = pipe.WritePipe(kPipeOut, cbw, sizeof cbw, TransferTimeout(deadlineMs));
    if (rc == kUsbSuccess)
        return FirstWrite::Done;
    // The locked exchange stops here, leaving even a stalled pipe uncleared.
    if (!mayReopen)
        return FirstWrite::Failed;
    // After an abort a restart makes sense only if the stall was cleared at both ends. A timeout
    // needs no clearing and goes straight to Restart.
    if (rc == kUsbAborted && pipe.ClearPipeStallBothEnds(kPipeOut) != kUsbSuccess)
        return FirstWrite::Failed;
    return rc == kUsbAborted || rc == kUsbTransactionTimeout ? FirstWrite::Restart : FirstWrite::Failed;
}

// CKR_OK means only that a status wrapper was read and parsed; the verdict is in *good. On failure
// *good is not written, so callers set it to false first and test both.
CK_RV CTokent9kZRKD::ReadStatus(IUsbInterface &pipe, uint64_t deadlineMs, bool *good)
{
    uint8_t csw[BulkOnlyCodec::kCswSize] = {};
    uint32_t size = sizeof csw;
    if (pipe.ReadPipe(kPipeIn, csw, &size, TransferTimeout(deadlineMs)) != kUsbSuccess)
        return CKR_DEVICE_ERROR;
    BulkOnlyCodec::Csw parsed;
    if (!BulkOnlyCodec::ParseCsw(csw, size, &parsed))
        return CKR_DEVICE_ERROR;
    *good = parsed.signatureOk && parsed.status == 0;
    return CKR_OK;
}

// Expects the interface open and the first wrapper already sent. Failures from here on are final:
// the token may already have received the command, and repeating it could run it twice.
CK_RV CTokent9kZRKD::RunPhases(IUsbInterface &pipe, const uint8_t *wrapped, uint64_t wrappedLength, uint8_t *answer,
                               uint64_t *answerLength, uint64_t deadlineMs)
{
    for (uint64_t at = 0; at < wrappedLength;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kOutPiece, wrappedLength - at));
        if (pipe.WritePipe(kPipeOut, wrapped + at, piece, TransferTimeout(deadlineMs)) != kUsbSuccess)
            return CKR_DEVICE_ERROR;
        at += piece;
    }
    // The status of the command phase: its byte 12 alone is judged.
    uint8_t csw[BulkOnlyCodec::kCswSize] = {};
    uint32_t size = sizeof csw;
    if (pipe.ReadPipe(kPipeIn, csw, &size, TransferTimeout(deadlineMs)) != kUsbSuccess ||
        size != BulkOnlyCodec::kCswSize || csw[12] != 0)
        return CKR_DEVICE_ERROR;

    // A capacity of 0x12000 is masked to 0x2000 and then capped at 0x1040. One of 0x10000 is
    // masked to 0 and fails below, after the command has already been delivered.
    const uint64_t expected = std::min<uint64_t>(*answerLength & 0xFFFF, kExchangeBuffer);
    if (expected == 0)
        return CKR_GENERAL_ERROR;
    uint8_t cbw[BulkOnlyCodec::kCbwSize];
    BulkOnlyCodec::BuildCbw(static_cast<uint32_t>(expected), BulkOnlyCodec::kFlagsIn, cbw);
    if (pipe.WritePipe(kPipeOut, cbw, sizeof cbw, TransferTimeout(deadlineMs)) != kUsbSuccess)
        return CKR_DEVICE_ERROR;

    // The answer is gathered whole and unwrapped once: the link works on
    // the whole wrapped answer.
    SecureBuffer received(kExchangeBuffer);
    uint64_t filled = 0;
    for (;;) {
        // Short or empty reads keep the loop going, so the time limit is tested on every pass.
        if (NowMs() >= deadlineMs)
            return CKR_DEVICE_ERROR;
        // Each read may ask for the whole announced length, so that a
        // status wrapper in place of the rest fits, but never for more
        // than the buffer has room for.
        if (filled == kExchangeBuffer)
            return CKR_DEVICE_ERROR;
        // With 256 bytes expected and 250 received, this still asks for 256, so a 13-byte status
        // fits although only 6 data bytes are due.
        uint32_t got = static_cast<uint32_t>(std::min(expected, kExchangeBuffer - filled));
        const UsbReturn rc = pipe.ReadPipe(kPipeIn, received.data() + filled, &got, TransferTimeout(deadlineMs));
        Pause(kReadPause);
        if (rc == kUsbPipeStalled) {
            // The bytes before the stall are the answer.
            bool good = false;
            // The stall has to be cleared before the status can be read, and the short-circuit
            // order ensures that.
            if (pipe.ClearPipeStallBothEnds(kPipeIn) != kUsbSuccess || ReadStatus(pipe, deadlineMs, &good) != CKR_OK ||
                !good)
                return CKR_DEVICE_ERROR;
            break;
        }
        if (rc != kUsbSuccess)
            return CKR_DEVICE_ERROR;
        // A good status wrapper in place of data: the data phase ended early.
        if (BulkOnlyCodec::IsGoodCsw(received.data() + filled, got)) {
            // filled is not advanced, so the status never counts as answer data. It has been
            // consumed here, so no ReadStatus follows.
            SecureWipe(received.data() + filled, got);
            break;
        }
        // More than the wrapper announced is not an answer.
        if (got > expected - filled)
            return CKR_DEVICE_ERROR;
        filled += got;
        if (filled == expected) {
            // A failed or phase-error status says the bytes are not the
            // whole answer, whatever they look like.
            bool good = false;
            // When the data fills the announced length, the status is still waiting in the pipe.
            // Left unread, it would be taken for the start of the next exchange.
            if (ReadStatus(pipe, deadlineMs, &good) != CKR_OK || !good)
                return CKR_DEVICE_ERROR;
            break;
        }
    }
    // filled may be less than expected after an early end. *answerLength still holds the caller's
    // capacity at this point.
    return UnwrapAnswer(received.data(), filled, answer, answerLength);
}

CK_RV CTokent9kZRKD::BulkExchangeLocked(const uint8_t *command, uint64_t length, uint8_t *answer,
                                        uint64_t *answerLength, uint32_t timeoutMs)
{
    // The local shared pointer keeps the interface object alive through the exchange, even if the
    // held one is released meanwhile.
    std::shared_ptr<IUsbInterface> pipe = Interface();
    if (deviceHandle_ == kNoDevice || !pipe)
        return CKR_GENERAL_ERROR;
    if (!answer || !answerLength)
        return CKR_ARGUMENTS_BAD;
    SecureBuffer wrapped(kExchangeBuffer);
    uint64_t wrappedLength = 0;
    if (!WrapCommand(command, length, wrapped.data(), wrapped.size(), &wrappedLength))
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = BeginTransaction(); rv != CKR_OK)
        return rv;
    TokenTransactionHolder transaction(this);
    // Set once the transaction has begun, so waiting for the lock does not use up the caller's
    // timeout.
    const uint64_t deadline = NowMs() + timeoutMs;
    if (pipe->Open() != kUsbSuccess)
        return CKR_DEVICE_ERROR;
    // Created after the transaction holder and therefore destroyed before it: the interface is
    // closed while the transaction still stands.
    UsbInterfaceCloser closer(*pipe);
    if (WriteCommandWrapper(*pipe, wrappedLength, deadline, false) != FirstWrite::Done)
        return CKR_DEVICE_ERROR;
    return RunPhases(*pipe, wrapped.data(), wrappedLength, answer, answerLength, deadline);
}

CK_RV CTokent9kZRKD::BulkExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                                  uint32_t timeoutMs)
{
    if (!answer || !answerLength)
        return CKR_ARGUMENTS_BAD;
    SecureBuffer wrapped(kExchangeBuffer);
    uint64_t wrappedLength = 0;
    if (!WrapCommand(command, length, wrapped.data(), wrapped.size(), &wrappedLength))
        return CKR_ARGUMENTS_BAD;
    // Set once for all attempts, so time spent in Reopen counts against the same timeout. The
    // command is likewise wrapped once, and each restart sends the same bytes.
    const uint64_t deadline = NowMs() + timeoutMs;
    for (int restart = 0;; ++restart) {
        // Fetched anew on each pass, because Reopen puts a different interface in place.
        std::shared_ptr<IUsbInterface> pipe = Interface();
        if (deviceHandle_ == kNoDevice || !pipe)
            return CKR_GENERAL_ERROR;
        if (pipe->Open() != kUsbSuccess)
            return CKR_DEVICE_ERROR;
        FirstWrite first;
        {
            // The inner scope closes the interface before Reopen runs, which has to claim it
            // itself.
            UsbInterfaceCloser closer(*pipe);
            first = WriteCommandWrapper(*pipe, wrappedLength, deadline, true);
            if (first == FirstWrite::Done)
                return RunPhases(*pipe, wrapped.data(), wrappedLength, answer, answerLength, deadline);
        }
        // The order matters: a final failure or the last permitted attempt returns without
        // reopening the device.
        if (first == FirstWrite::Failed || restart == kMaxRestarts || Reopen() != CKR_OK)
            return CKR_DEVICE_ERROR;
    }
}
