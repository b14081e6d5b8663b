// Device authentication and the token's own public key, for both banking
// drivers. The handshake proves that the token holds the private half of
// the built-in key: it returns S with S^e mod n beginning with the marker,
// and the first 8 bytes of S^e become the link key.
#include <cstring>

#include "BuildSettings.h"
#include "drivers/ApduSerializer.h"
#include "drivers/banking/BankingLinkCipher.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/banking/RsaContext.h"
#include "drivers/banking/DeviceKeyBlob.h"
#include "drivers/StatusWords.h"

namespace {

constexpr uint8_t kAuthModulus[] = {VARNEX_DEVICE_AUTH_MODULUS_BYTES};
constexpr uint8_t kAuthExponent[] = {VARNEX_DEVICE_AUTH_EXPONENT_BYTES};
constexpr uint8_t kHandshakeMarker = VARNEX_DEVICE_AUTH_MARKER;
static_assert(sizeof kAuthModulus == 128, "the device-authentication modulus is 128 bytes");
static_assert(sizeof kAuthExponent == 4, "the device-authentication exponent is 4 bytes");

constexpr uint64_t kProofLength = 128;
constexpr uint64_t kDeviceKeyAnswer = 300;

} // namespace

CK_RV CBankingToken::ChannelHandshake()
{
    CApduCommand command(0x00, 0x47, 0x47, 0x4B, 0, nullptr, kProofLength);
    SecureBuffer proof(256);
    uint64_t length = kProofLength;
    const uint64_t started = NowMs();
    const uint16_t sw = Transmit(&command, proof.data(), &length, nullptr, 0, kSmPlain, kConnectTimeoutMs);
    // A transport failure that came after the token had most of its time
    // is the token never answering (a read's own time-out may end a moment
    // before the exchange's deadline); a quick one is worth another try.
    const bool late = sw == kSwTransportFailure && NowMs() - started >= kConnectTimeoutMs / 2;
    if (sw == kSwTokenTimeout || late)
        return CKR_VENDOR_TOKEN_TIMEOUT;
    if (sw == kSwInsNotSupported)
        return CKR_OK;
    if (sw != kSwSuccess || length != kProofLength)
        return CKR_DEVICE_ERROR;

    RsaContext rsa;
    if (mbedtls_rsa_import_raw(rsa.get(), kAuthModulus, sizeof kAuthModulus, nullptr, 0, nullptr, 0, nullptr, 0,
                               kAuthExponent, sizeof kAuthExponent) != 0 ||
        mbedtls_rsa_complete(rsa.get()) != 0 || mbedtls_rsa_check_pubkey(rsa.get()) != 0)
        return CKR_ARGUMENTS_BAD;
    SecureBuffer result(kProofLength);
    if (mbedtls_rsa_public(rsa.get(), proof.data(), result.data()) != 0 || result[0] != kHandshakeMarker)
        return CKR_DEVICE_ERROR;
    linkKey_.Assign(result.data(), banking_link::kKeyLength);
    linkOn_ = true;
    return CKR_OK;
}

CK_RV CBankingToken::ReadDeviceKey()
{
    // No Le in the command: the serialiser adds Le 00.
    CApduCommand command(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0);
    std::vector<uint8_t> answer(kDeviceKeyAnswer);
    uint64_t length = answer.size();
    const uint16_t sw = TransmitPlain(command, answer.data(), &length);
    if (sw == kSwTokenTimeout)
        return CKR_VENDOR_TOKEN_TIMEOUT;
    if (sw != kSwSuccess || length == 0)
        return CKR_DEVICE_ERROR;
    answer.resize(static_cast<size_t>(length));
    deviceKeyBlob_ = std::move(answer);
    return CKR_OK;
}

bool CBankingToken::ParseDeviceKey(mbedtls_rsa_context *rsa) const
{
    return ParseDeviceKeyBlob(deviceKeyBlob_.data(), deviceKeyBlob_.size(), rsa);
}
