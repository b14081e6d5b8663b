// SM2 key commands of the first token model: key generation, the public
// point, record imports, verification, encryption and decryption. Keys are
// named by key index; KeyIdOf gives the token's key id.
#include <cstring>

#include "core/ModuleConfig.h"
#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/DriverOutput.h"
#include "drivers/StatusWords.h"
#include "drivers/Sm2TokenCommands.h"
#include "drivers/TokenKeyAnswers.h"

namespace {

// Each method turns the key index into an id and refuses bad arguments before anything is sent.
// Generation and the public read build their commands here, while the imports wrap their value
// with Sm2KeyRecord and pass it to WriteKeyRecord. Verify, encrypt and decrypt hand
// PlainTransmitter() and the id to the OnToken helpers, which carry out the exchange.
constexpr uint8_t kSm2PublicType = 0x1B;
constexpr uint8_t kSm2PrivateType = 0x13;
constexpr CK_MECHANISM_TYPE kSm2KeyKind = 0x10009;
constexpr uint32_t kGenerateTimeoutMs = 120000;
constexpr uint64_t kAnswerBuffer = 300;
constexpr uint64_t kPointLength = 64; // X || Y
} // namespace

// Selects the public key file, then generates into it, so the second command depends on the first.
// The two unnamed parameters are ignored.
CK_RV CTokenK7::GenerateSm2KeyPair(uint8_t keyIndex, uint64_t, uint64_t, uint8_t *out, uint64_t *outLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id))
        return CKR_ARGUMENTS_BAD;
    const uint8_t reference[] = {0x83, 0x02, id, kSm2PublicType};
    CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof reference, reference, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // The key size in bits, high byte first: 01 00 is 256.
    const uint8_t keyBits[] = {0x01, 0x00};
    command.Set(0x00, 0x46, 0x00, 0x01, sizeof keyBits, keyBits, 0);
    uint8_t answer[kAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    // Goes through Transmit itself to allow 120 seconds for the generation.
    if (Transmit(&command, answer, &answerLength, nullptr, 0, kSmPlain, kGenerateTimeoutMs) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer, answerLength, out, outLength);
}

// The card is read before the output pointers are looked at, so even a size query fails when no
// key is there. With a null pointLength the call is a bare test for the key.
CK_RV CTokenK7::ReadSm2PublicKey(uint8_t keyIndex, uint8_t *point, uint64_t *pointLength, uint8_t *,
                                 uint64_t *secondLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(kSm2KeyKind))
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x80, 0xE6, kSm2PublicType, id, 0, nullptr, 0);
    uint8_t answer[kAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    // Anything but X || Y is no point, whatever the status word says.
    if (TransmitPlain(command, answer, &answerLength) != kSwSuccess || answerLength != kPointLength)
        return CKR_DEVICE_ERROR;
    if (!pointLength)
        return CKR_OK;
    // The whole point goes to the first output, so the second is reported as empty.
    if (secondLength)
        *secondLength = 0;
    // The token answers X || Y; the caller gets 04 || X || Y.
    const uint64_t needed = answerLength + 1;
    // A null point asks for the size alone, 64 + 1 = 65. A buffer that is too small gets the same
    // number, with an error.
    if (!point) {
        *pointLength = needed;
        return CKR_OK;
    }
    if (*pointLength < needed) {
        *pointLength = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    point[0] = 0x04;
    std::memcpy(point + 1, answer, static_cast<size_t>(answerLength));
    *pointLength = needed;
    return CKR_OK;
}

// The limit keeps header and value within the record buffer; comparing with a difference means a
// huge length cannot wrap a sum.
CK_RV CTokenK7::ImportSm2PublicKey(uint8_t keyIndex, const uint8_t *point, uint64_t length)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || (!point && length) || length > kSm2PublicRecordBuffer - kSm2RecordHeader)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer record = Sm2KeyRecord(kSm2PublicTag, point, length, kSm2PublicRecordBuffer);
    // The length sent is header plus value and not record.size(), as the buffer may be larger than
    // the part in use.
    return WriteKeyRecord(id, kSm2PublicType, record.data(), static_cast<uint8_t>(length + kSm2RecordHeader));
}

// Differs from the public import in tag, type and buffer size; WriteKeyRecord encrypts the value
// on its way to the card.
CK_RV CTokenK7::ImportSm2PrivateKey(uint8_t keyIndex, const uint8_t *value, uint64_t length)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || (!value && length) || length > kSm2PrivateRecordBuffer - kSm2RecordHeader)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer record = Sm2KeyRecord(kSm2PrivateTag, value, length, kSm2PrivateRecordBuffer);
    return WriteKeyRecord(id, kSm2PrivateType, record.data(), static_cast<uint8_t>(length + kSm2RecordHeader));
}

// Expects a finished hash: unlike Sign, nothing here runs SM3 over a message.
CK_RV CTokenK7::Sm2Verify(uint8_t keyIndex, const uint8_t *hash, uint64_t hashLength, const uint8_t *signature,
                          uint64_t signatureLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(kSm2KeyKind) || (!hash && hashLength) ||
        (!signature && signatureLength))
        return CKR_ARGUMENTS_BAD;
    return Sm2VerifyOnToken(PlainTransmitter(), id, hash, hashLength, signature, signatureLength);
}

CK_RV CTokenK7::Sm2Encrypt(uint8_t keyIndex, const uint8_t *publicPoint, const uint8_t *in, uint64_t inLength,
                           uint8_t *out, uint64_t *outLength)
{
    uint8_t id = 0;
    // publicPoint must be given but is not passed on; the helper gets the id of the token's key
    // instead.
    if (!KeyIdOf(keyIndex, &id) || !publicPoint || !in || !outLength)
        return CKR_ARGUMENTS_BAD;
    // When this returns false, the call ends with the rv it set and nothing has gone to the card.
    // The first argument is false for encryption and true for decryption.
    if (CK_RV rv = CKR_OK; !Sm2OutputFits(false, inLength, out, outLength, &rv))
        return rv;
    return Sm2EncryptOnToken(PlainTransmitter(), DriverFamily::FirstModel, id, in, inLength, out, outLength);
}

CK_RV CTokenK7::Sm2Decrypt(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                           uint64_t *outLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !in || !outLength)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = CKR_OK; !Sm2OutputFits(true, inLength, out, outLength, &rv))
        return rv;
    // The first model takes the ciphertext as given, C1 without its 04.
    return Sm2DecryptOnToken(PlainTransmitter(), DriverFamily::FirstModel, id, kSm2PrivateType, false, in, inLength,
                             out, outLength);
}
