/*
 * Implements the part of the banking driver that does not depend on the USB transport: serialised
 * commands go to an exchange that the derived class supplies, and the answer comes back as data
 * and a status word. Transmit runs through SecureTransmit, while ExchangeApduUnlocked serialises
 * by itself and uses the unlocked exchange. WrapCommand and UnwrapAnswer apply the link encryption
 * according to linkOn_. The USB interface is a shared pointer guarded by interfaceLock_, so a
 * thread can keep its copy while another releases the driver's.
 */
#include "drivers/banking/CBankingToken.h"

#include <algorithm>
#include <cstdio>

#include "drivers/ApduSerializer.h"
#include "drivers/banking/BankingLinkCipher.h"
#include "drivers/SecureTransmit.h"
#include "drivers/StatusWords.h"
#include "platform/usb/IUsbDevice.h"
#include "slots/CSlot.h"

namespace {

// Only RSA runs on the token (CKF_HW); the rest is done in software.
constexpr MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
    {CKM_RSA_PKCS, 1024, 2048, 0x67B01},
    {CKM_MD5_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, 0x2801},
    {CKM_RSA_X_509, 1024, 2048, 0x67B01},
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
    {CKM_AES_ECB, 16, 16, 0x300},
    {CKM_AES_CBC, 16, 16, 0x300},
    {CKM_SHA256, 0, 0, 0x400},
    {CKM_SHA384, 0, 0, 0x400},
    {CKM_SHA512, 0, 0, 0x400},
    {CKM_RC4_KEY_GEN, 8, 2048, 0x8000},
    {CKM_RC2_KEY_GEN, 8, 1024, 0x8000},
    {CKM_DES_KEY_GEN, 56, 56, 0x8000},
    {CKM_DES3_KEY_GEN, 112, 112, 0x8000},
    {CKM_AES_KEY_GEN, 128, 128, 0x8000},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, 0x8000},
};
static_assert(std::size(kMechanisms) == 27);

// Transmit serialises into this much.
constexpr uint64_t kCommandBuffer = 0x1006;

} // namespace

// The link key gets its full eight bytes here but stays out of use until linkOn_, false at first,
// is set. Without an owner the dialog record carries slot id 0.
CBankingToken::CBankingToken(CSlot *owner, std::string location, bool firstProcess)
    : CTokenBase(owner, std::move(location), firstProcess), linkKey_(banking_link::kKeyLength),
      dialog_(owner ? owner->GetSlotId() : 0, this)
{
    tokenInfo_.flags = 0;
    AddMechanisms(kMechanisms);
}

CBankingToken::~CBankingToken() = default;

uint32_t CBankingToken::GetTokenType() { return kDeviceType; }

std::shared_ptr<IUsbInterface> CBankingToken::Interface()
{
    std::lock_guard<std::mutex> hold(interfaceLock_);
    return interface_;
}

void CBankingToken::HoldInterface(std::shared_ptr<IUsbInterface> interface)
{
    {
        std::lock_guard<std::mutex> hold(interfaceLock_);
        interface_ = interface;
    }
    // Only the address as a number: it does not keep the interface alive, which is the job of
    // interface_.
    deviceHandle_ = interface ? reinterpret_cast<uintptr_t>(interface.get()) : kNoDevice;
}

void CBankingToken::ReleaseInterface()
{
    // Swapped out under the lock and closed after it, so Close does not hold up threads that call
    // Interface(). Of two calls at once only one gets the pointer and closes it. Threads with a
    // copy still have a live object, though a closed one.
    std::shared_ptr<IUsbInterface> released;
    {
        std::lock_guard<std::mutex> hold(interfaceLock_);
        released.swap(interface_);
    }
    if (released)
        released->Close();
    // Runs even when no interface was held.
    MarkDisconnected();
}

bool CBankingToken::AtLocation(const UsbDeviceId &id) const
{
    char text[16];
    // Location id 0x1A2 prints as 000001a2. The comparison is by text, so location_ must have the
    // same zero padding and lower-case digits.
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(id.locationId));
    return location_ == text;
}

uint32_t CBankingToken::TransferTimeout(uint64_t deadlineMs)
{
    const uint64_t now = NowMs();
    // With 300 ms left the result is 300; at or past the deadline it is 1. Comparing first keeps
    // the unsigned subtraction from wrapping, and the upper bound keeps the cast from cutting a
    // large value down to a small one.
    return deadlineMs > now ? static_cast<uint32_t>(std::min<uint64_t>(deadlineMs - now, UINT32_MAX - 1)) : 1;
}

bool CBankingToken::WrapCommand(const uint8_t *command, uint64_t length, uint8_t *out, uint64_t capacity,
                                uint64_t *outLength) const
{
    // ChannelWrap would accept an empty command, so it is refused here. *outLength is written only
    // on success.
    if (!command || length == 0)
        return false;
    size_t wrapped = 0;
    // A null key tells the cipher layer that the link is off; the bytes in linkKey_ do not matter
    // then.
    if (!banking_link::ChannelWrap(command, static_cast<size_t>(length), linkOn_ ? linkKey_.data() : nullptr, out,
                                   static_cast<size_t>(capacity), &wrapped))
        return false;
    *outLength = wrapped;
    return true;
}

CK_RV CBankingToken::UnwrapAnswer(const uint8_t *received, uint64_t length, uint8_t *answer,
                                  uint64_t *answerLength) const
{
    size_t plain = 0;
    switch (banking_link::ChannelUnwrap(received, static_cast<size_t>(length), linkOn_ ? linkKey_.data() : nullptr,
                                        answer, static_cast<size_t>(*answerLength), &plain)) {
    // Only this case changes *answerLength; after a failure it still holds the caller's capacity.
    case banking_link::UnwrapResult::Ok:
        *answerLength = plain;
        return CKR_OK;
    case banking_link::UnwrapResult::BadPadding:
        return CKR_GENERAL_ERROR;
    case banking_link::UnwrapResult::TooLong:
        break;
    }
    return CKR_DEVICE_ERROR;
}

uint16_t CBankingToken::ExchangeApdu(const uint8_t *command, uint64_t length, uint8_t *data, uint64_t *dataLength,
                                     uint32_t timeoutMs)
{
    // The whole answer, status word included, lands here first, so the caller's buffer needs no
    // room for the status word or padding during the exchange.
    SecureBuffer answer(kAnswerBuffer);
    uint64_t answerLength = answer.size();
    if (LockedExchange(command, length, answer.data(), &answerLength, timeoutMs) != CKR_OK)
        return kSwTransportFailure;
    return DeliverAnswer(answer.data(), answerLength, data, dataLength);
}

uint16_t CBankingToken::Transmit(CApduCommand *command, uint8_t *response, uint64_t *responseLength,
                                 const uint8_t *key, uint8_t keyLength, uint8_t mode, uint32_t timeoutMs)
{
    // The object is passed both as the token and as its own transport. IApduTransport is a private
    // base, so outside code cannot make this conversion.
    return SecureTransmit(DriverFamily::Banking, *this, static_cast<IApduTransport &>(*this), command, response,
                          responseLength, key, keyLength, mode, timeoutMs);
}

uint16_t CBankingToken::TransmitPlain(CApduCommand &command, uint8_t *response, uint64_t *responseLength)
{
    return Transmit(&command, response, responseLength, nullptr, 0, kSmPlain, kCommandTimeoutMs);
}

// FFFE means that nothing was sent, FFFF that the exchange itself failed. The exchange runs under
// kCommandTimeoutMs whatever time-out the caller passes.
uint16_t CBankingToken::ExchangeApduUnlocked(CApduCommand *command, uint8_t *response, uint64_t *responseLength,
                                             const uint8_t *key, uint8_t keyLength, uint8_t mode, uint32_t)
{
    if (!command)
        return kSwEncodingFailure;
    SecureBuffer buffer(kCommandBuffer);
    // Goes in as the room in buffer and comes back as the length of the serialised command, which
    // is what is sent.
    uint64_t length = buffer.size();
    const uint8_t challenge[kCardChallengeLength] = {};
    if (SerializeApdu(DriverFamily::Banking, *command, buffer.data(), &length, key, keyLength, challenge, mode) !=
        CKR_OK)
        return kSwEncodingFailure;
    SecureBuffer answer(kAnswerBuffer);
    uint64_t answerLength = answer.size();
    if (UnlockedExchange(buffer.data(), length, answer.data(), &answerLength, kCommandTimeoutMs) != CKR_OK)
        return kSwTransportFailure;
    return DeliverAnswer(answer.data(), answerLength, response, responseLength);
}
