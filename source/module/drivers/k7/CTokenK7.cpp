/*
 * Carries commands to the token and answers back as fixed-size frames in USB control requests.
 * Transmit hands the token itself to SecureTransmit as the transport; ExchangeApdu then runs
 * ControlExchange, which takes the device lock, claims the interface and lets ExchangeOnce send
 * one message and collect one answer. GetAtr enters at ControlExchange directly, because its
 * request is not an APDU. Connect has to succeed first, since an exchange without a device handle
 * is refused. One deadline covers a whole exchange, follow-up fetches included.
 */
#include "drivers/k7/CTokenK7.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "BuildSettings.h"
#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/k7/K7FrameCodec.h"
#include "drivers/SecureTransmit.h"
#include "drivers/StatusWords.h"
#include "drivers/TokenTransactionHolder.h"
#include "drivers/UsbInterfaceCloser.h"
#include "platform/usb/CUsbBus.h"

namespace {

// Key sizes as the token reports them: bits for RSA and the DES key
// generation rows, bytes for the symmetric ciphers. Only RSA runs on the
// token (CKF_HW); the rest is done in software. Only what the sessions run
// is listed: no DES feedback modes.
constexpr MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, 0x10001},
    {CKM_RSA_PKCS, 512, 2048, 0x67B01},
    {CKM_MD2_RSA_PKCS, 512, 2048, 0x2801},
    {CKM_MD5_RSA_PKCS, 512, 2048, 0x2801},
    {CKM_SHA1_RSA_PKCS, 512, 2048, 0x2801},
    {CKM_SHA224_RSA_PKCS, 512, 2048, 0x2801},
    {CKM_SHA256_RSA_PKCS, 512, 2048, 0x2801},
    {CKM_SHA384_RSA_PKCS, 512, 2048, 0x2801},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_RSA_X_509, 512, 2048, 0x67B01},
    {CKM_MD2, 0, 0, 0x400},
    {CKM_MD5, 0, 0, 0x400},
    {CKM_SHA_1, 0, 0, 0x400},
    {CKM_RC4, 8, 2048, 0x300},
    {CKM_RC2_ECB, 8, 1024, 0x60300},
    {CKM_RC2_CBC, 8, 1024, 0x60300},
    {CKM_DES_ECB, 8, 8, 0x60300},
    {CKM_DES_CBC, 8, 8, 0x60300},
    {CKM_DES3_ECB, 24, 24, 0x60300},
    {CKM_DES3_CBC, 24, 24, 0x60300},
    {CKM_SHA224, 0, 0, 0x400},
    {CKM_SHA256, 0, 0, 0x400},
    {CKM_SHA384, 0, 0, 0x400},
    {CKM_SHA512, 0, 0, 0x400},
    {CKM_RC4_KEY_GEN, 8, 2048, 0x8000},
    {CKM_RC2_KEY_GEN, 8, 1024, 0x8000},
    {CKM_DES_KEY_GEN, 56, 56, 0x8000},
    {CKM_DES3_KEY_GEN, 112, 112, 0x8000},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, 0x8000},
};
// A row added or dropped stops the build until this count is changed with it.
static_assert(std::size(kMechanisms) == 29);

// Working buffer of one exchange: the largest message either side sends.
constexpr uint64_t kExchangeBuffer = 0x1040;
// The frame header counts the message in 16 bits.
constexpr uint64_t kMaxMessage = 0xFFFF;
// Pause between polls of a busy token; under the 10000 ms command time-out that makes about 200
// polls at most.
constexpr auto kBusyWait = std::chrono::milliseconds(50);
// A token that keeps answering 61xx gets no more GET RESPONSE rounds than
// a full working buffer in the smallest useful pieces would need.
constexpr unsigned kMaxGetResponseRounds = 64;
constexpr uint8_t kGetResponseDefaultLe = 0x80;
// The trailing zero belongs to the message, so sizeof gives the 5 bytes that are sent.
constexpr uint8_t kWrst[] = {'W', 'R', 'S', 'T', 0x00};
constexpr uint64_t kAtrCapacity = 32;
// ControlExchange's code for a missing interface or answer buffer.
constexpr CK_RV kExchangeNullArgument = 1;

// Steady clock, so setting the system time neither shortens nor stretches a running deadline.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

CTokenK7::CTokenK7(CSlot *owner, std::string location, bool firstProcess)
    : CTokenBase(owner, std::move(location), firstProcess)
{
    tokenInfo_.flags = 0;
    AddMechanisms(kMechanisms);
}

CTokenK7::~CTokenK7() { CTokenK7::Disconnect(); }

uint32_t CTokenK7::GetTokenType() { return kDeviceType; }

CK_RV CTokenK7::Connect()
{
    // A repeated call keeps the open device and its lock as they are.
    if (deviceHandle_ != kNoDevice)
        return CKR_OK;
    std::vector<UsbDeviceId> candidates;
    CUsbBus::Instance().FindDevices(VARNEX_USB_VENDOR_ID, kProductId, &candidates);
    for (const UsbDeviceId &id : candidates) {
        char text[16];
        // location_ must have this same form, at least eight lowercase hex digits padded with
        // zeros: 0x1a2 becomes "000001a2".
        std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(id.locationId));
        if (location_ != text)
            continue;
        // The scan stops at the device whose location matches.
        std::unique_ptr<IUsbDevice> device;
        if (CUsbBus::Instance().OpenDevice(id.locationId, &device) != kUsbSuccess || !device)
            return CKR_DEVICE_ERROR;
        if (device->Open(true) != kUsbSuccess)
            return CKR_DEVICE_ERROR;
        if (!OpenDeviceLock()) {
            device->Close();
            return CKR_DEVICE_ERROR;
        }
        // Control requests need no open device; other clients may open it.
        device->Close();
        std::unique_ptr<IUsbInterface> control;
        // A device without interface 0 still connects: control_ stays null and ControlExchange
        // skips the claim.
        if (device->GetInterface(0, &control) != kUsbSuccess)
            control.reset();
        control_ = std::move(control);
        productId_ = device->GetDeviceProduct();
        device_ = std::move(device);
        // The object's address serves as the handle and marks the token as connected, so it is set
        // only once the members an exchange uses are in place.
        deviceHandle_ = reinterpret_cast<uintptr_t>(device_.get());
        return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

CK_RV CTokenK7::Disconnect()
{
    // On a second call device_ is already null, so Close is not repeated.
    if (deviceHandle_ != kNoDevice && device_)
        device_->Close();
    control_.reset();
    device_.reset();
    MarkDisconnected();
    return CKR_OK;
}

// What is left of the exchange's time for one control request: a token that
// stops answering must not hold the device lock, and with it every other
// process, for ever.
uint32_t CTokenK7::RequestTimeout(uint64_t deadlineMs)
{
    const uint64_t now = NowMs();
    // With a deadline of 5000 and a clock at 4200 the request gets 800 ms. Once the deadline has
    // passed it gets 1 ms, not 0, and the comparison keeps the unsigned subtraction from wrapping.
    // The cap makes the narrowing to 32 bits lossless.
    return deadlineMs > now ? static_cast<uint32_t>(std::min<uint64_t>(deadlineMs - now, UINT32_MAX - 1)) : 1;
}

CK_RV CTokenK7::SendMessage(const uint8_t *command, uint64_t length, uint8_t lastFrame[64], uint64_t deadlineMs)
{
    uint64_t sent = 0;
    do {
        uint8_t frame[k7frame::kFrameSize];
        const size_t chunk = k7frame::BuildFrame(command, length, sent, frame);
        UsbControlRequest request;
        request.bmRequestType = k7frame::kRequestTypeOut;
        request.bRequest = k7frame::kRequestOut;
        request.wLength = k7frame::kFrameSize;
        request.data = frame;
        request.timeoutMs = RequestTimeout(deadlineMs);
        const UsbReturn rc = device_->DeviceRequest(&request);
        // Overwritten on each round, so after the loop it holds the final frame, which
        // ReceiveAnswer needs to set up its assembler. The copy must come before the wipe, and the
        // caller has to wipe it in turn.
        std::memcpy(lastFrame, frame, k7frame::kFrameSize);
        // Frames may carry a PIN or a key.
        SecureWipe(frame, sizeof frame);
        if (rc != kUsbSuccess)
            return CKR_DEVICE_ERROR;
        sent += chunk;
    } while (sent < length);
    return CKR_OK;
}

CK_RV CTokenK7::ReceiveAnswer(const uint8_t lastFrame[64], uint8_t *answer, uint64_t capacity,
                              uint64_t *answerLength, uint64_t deadlineMs)
{
    // Writes the pieces into the caller's buffer, with capacity as its bound.
    k7frame::AnswerAssembler assembler(lastFrame, answer, capacity);
    for (;;) {
        uint8_t frame[k7frame::kFrameSize] = {};
        UsbControlRequest request;
        request.bmRequestType = k7frame::kRequestTypeIn;
        request.bRequest = k7frame::kRequestIn;
        request.wLength = k7frame::kFrameSize;
        request.data = frame;
        request.timeoutMs = RequestTimeout(deadlineMs);
        if (device_->DeviceRequest(&request) != kUsbSuccess)
            return CKR_DEVICE_ERROR;
        // Passes the count really transferred, so that a short frame is not taken for a full one.
        const auto step = assembler.Accept(frame, request.transferred);
        SecureWipe(frame, sizeof frame);
        switch (step) {
        case k7frame::AnswerAssembler::Step::Busy:
            // Tested before the pause, so a busy token can overrun slightly: busy at 9990 of 10000
            // ms, it sleeps until about 10040 and is asked once more with a 1 ms limit.
            if (NowMs() >= deadlineMs)
                return CKR_DEVICE_ERROR;
            std::this_thread::sleep_for(kBusyWait);
            break;
        case k7frame::AnswerAssembler::Step::Ignored:
        // Neither state needs a pause; the next frame is requested at once.
        case k7frame::AnswerAssembler::Step::Piece:
            break;
        case k7frame::AnswerAssembler::Step::Complete:
            *answerLength = assembler.Length();
            return CKR_OK;
        case k7frame::AnswerAssembler::Step::Broken:
            return CKR_DATA_INVALID;
        }
    }
}

CK_RV CTokenK7::ExchangeOnce(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                             uint64_t deadlineMs)
{
    // An empty message has to be stopped here, because SendMessage's loop sends a frame before it
    // looks at the length.
    if (length == 0 || length > kMaxMessage)
        return CKR_ARGUMENTS_BAD;
    uint8_t lastFrame[k7frame::kFrameSize];
    CK_RV rv = SendMessage(command, length, lastFrame, deadlineMs);
    // *answerLength goes in by value as the capacity and by pointer as the result; it is
    // overwritten only when the answer is complete.
    if (rv == CKR_OK)
        rv = ReceiveAnswer(lastFrame, answer, *answerLength, answerLength, deadlineMs);
    // Runs after a failure too, since the copy may hold the end of a PIN or key.
    SecureWipe(lastFrame, sizeof lastFrame);
    return rv;
}

CK_RV CTokenK7::ControlExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                                uint32_t timeoutMs)
{
    if (deviceHandle_ == kNoDevice)
        return CKR_GENERAL_ERROR;
    if (CK_RV rv = BeginTransaction(); rv != CKR_OK)
        return rv;
    TokenTransactionHolder transaction(this);
    // Checked after the device and the lock, so a null buffer on a disconnected token reports
    // CKR_GENERAL_ERROR, not this code.
    if (!device_ || !answer || !answerLength || !command)
        return kExchangeNullArgument;
    // Released before the device lock, for the next process to claim.
    if (control_ && control_->Open() != kUsbSuccess)
        return CKR_DEVICE_ERROR;
    // Declared after transaction and therefore destroyed before it, which gives the release order
    // on every return below. It stays empty when there is no interface to claim.
    std::optional<UsbInterfaceCloser> release;
    if (control_)
        release.emplace(*control_);
    try {
        // Set once, so the GET RESPONSE rounds share the time of the first message and do not
        // restart it.
        const uint64_t deadline = NowMs() + timeoutMs;
        const uint64_t capacity = *answerLength;
        uint64_t received = capacity;
        CK_RV rv = ExchangeOnce(command, length, answer, &received, deadline);
        // 61xx: the rest waits behind GET RESPONSE, whose answer replaces
        // the two status bytes.
        for (unsigned round = 0; rv == CKR_OK && received >= 2 && answer[received - 2] == 0x61; ++round) {
            // Rounds 0 to 63 may fetch; an answer that still ends in 61xx after the 64th fetch
            // fails the exchange.
            if (round == kMaxGetResponseRounds) {
                rv = CKR_DATA_INVALID;
                break;
            }
            // The second status byte is the length to ask for: 61 20 requests 0x20 bytes, while 61
            // 00 names none and gets the default 0x80.
            const uint8_t le = answer[received - 1] ? answer[received - 1] : kGetResponseDefaultLe;
            const uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, le};
            // With a capacity of 4160 and 130 bytes received, 128 are kept and the next answer is
            // written from offset 128, over the old status word, with room for 4032. If it brings
            // 32 data bytes and its own status word, more is 34 and received becomes 162.
            const uint64_t kept = received - 2;
            uint64_t more = capacity - kept;
            rv = ExchangeOnce(getResponse, sizeof getResponse, answer + kept, &more, deadline);
            // Every answer ends in its own status word.
            if (rv == CKR_OK && more < 2)
                rv = CKR_DATA_INVALID;
            received = kept + more;
        }
        *answerLength = rv == CKR_OK ? received : 0;
        return rv;
    } catch (...) {
        *answerLength = 0;
        // The interface and the lock are still released, as their holders live outside the try
        // block.
        return CKR_GENERAL_ERROR;
    }
}

uint16_t CTokenK7::ExchangeApdu(const uint8_t *command, uint64_t length, uint8_t *data, uint64_t *dataLength,
                                uint32_t timeoutMs)
{
    // Room for the data and the status word together, which the caller's buffer need not have.
    SecureBuffer answer(kExchangeBuffer);
    uint64_t answerLength = answer.size();
    // Whatever the cause, no device, lock, framing or time-out, the caller sees one status word.
    if (ControlExchange(command, length, answer.data(), &answerLength, timeoutMs) != CKR_OK)
        return kSwTransportFailure;
    return DeliverAnswer(answer.data(), answerLength, data, dataLength);
}

CK_RV CTokenK7::SerializeApdu(const CApduCommand *command, uint8_t *out, uint64_t *length, const uint8_t *key,
                              uint8_t keyLength, const uint8_t challenge[8], uint8_t mode)
{
    if (!command)
        return CKR_ARGUMENTS_BAD;
    // The leading :: is needed: inside the class the plain name finds this member and hides the
    // free function.
    return ::SerializeApdu(DriverFamily::FirstModel, *command, out, length, key, keyLength, challenge, mode);
}

uint16_t CTokenK7::Transmit(CApduCommand *command, uint8_t *response, uint64_t *responseLength, const uint8_t *key,
                            uint8_t keyLength, uint8_t mode, uint32_t timeoutMs)
{
    // IApduTransport is a private base, so this conversion works only inside the class.
    return SecureTransmit(DriverFamily::FirstModel, *this, static_cast<IApduTransport &>(*this), command, response,
                          responseLength, key, keyLength, mode, timeoutMs);
}

uint16_t CTokenK7::TransmitPlain(CApduCommand &command, uint8_t *response, uint64_t *responseLength)
{
    return Transmit(&command, response, responseLength, nullptr, 0, kSmPlain, kCommandTimeoutMs);
}

CK_RV CTokenK7::GetAtr(uint8_t *out, uint64_t *length)
{
    // Without a capacity nothing could be copied safely.
    if (!length)
        return CKR_ARGUMENTS_BAD;
    uint8_t atr[kAtrCapacity] = {};
    uint64_t received = sizeof atr;
    const CK_RV rv = ControlExchange(kWrst, sizeof kWrst, atr, &received, kCommandTimeoutMs);
    if (rv != CKR_OK) {
        *length = 0;
        return rv;
    }
    if (out) {
        // Copies no more than the caller's capacity: 17 bytes received into room for 10 gives 10
        // copied and *length 10. With a null out the full length is reported, whatever *length
        // held.
        received = std::min(received, *length);
        std::memcpy(out, atr, static_cast<size_t>(received));
    }
    *length = received;
    return CKR_OK;
}

CK_RV CTokenK7::GetPinRetriesLeft(CK_USER_TYPE, uint64_t *tries)
{
    if (!tries)
        return CKR_ARGUMENTS_BAD;
    // A failed select returns its own code, while a failed query below becomes CKR_GENERAL_ERROR.
    if (CK_RV rv = SelectFile(0x2001); rv != CKR_OK)
        return rv;
    // Always the user PIN's reference, whatever the user type.
    CApduCommand command(0x80, 0xFC, 0x04, 0x00, 0, nullptr, 1);
    uint8_t answer[3] = {};
    uint64_t answerLength = sizeof answer;
    // One byte is enough, and its low four bits are the count: 0x83 gives 3, and 15 is the highest
    // possible. *tries is left untouched on failure.
    if (TransmitPlain(command, answer, &answerLength) != kSwSuccess || answerLength < 1)
        return CKR_GENERAL_ERROR;
    *tries = answer[0] & 0x0F;
    return CKR_OK;
}
