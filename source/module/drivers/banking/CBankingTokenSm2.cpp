// SM2 key commands, the key-record write and the on-card SM3 of both
// banking drivers. Key indexes 0 to 7 name key ids 02 to 09.
#include <algorithm>
#include <cstring>

#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/DriverOutput.h"
#include "drivers/StatusWords.h"
#include "drivers/Sm2TokenCommands.h"
#include "drivers/TokenKeyAnswers.h"

namespace {

// Names the public half of a key pair wherever the token is addressed: in the generate reference,
// as P1 of the read and as the type of the imported record. The private import and decryption pass
// 0x13 instead.
constexpr uint8_t kSm2PublicType = 0x1B;
constexpr uint8_t kSm2PrivateType = 0x13;
constexpr CK_MECHANISM_TYPE kSm2KeyKind = 0x10009;
constexpr uint32_t kGenerateTimeoutMs = 120000;
// Key answers must fit 300 bytes. Named apart from the class's kAnswerBuffer
// (the whole exchange's buffer), which would hide a namesake here.
constexpr uint64_t kKeyAnswerBuffer = 300;
constexpr uint64_t kPointLength = 65;
// Four record header bytes plus the point's own 04. The length field 00 41 is 65, which matches
// kPointLength.
constexpr uint8_t kPointHeader[5] = {0x51, 0x82, 0x00, 0x41, 0x04};

} // namespace

// Takes two commands in fixed order: the first selects the key id, the second generates the pair
// in it. Index 7, for example, gives id 09. The two unnamed numbers are ignored, and the token's
// answer goes to the caller unparsed.
CK_RV CBankingToken::GenerateSm2KeyPair(uint8_t keyIndex, uint64_t, uint64_t, uint8_t *out, uint64_t *outLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id))
        return CKR_ARGUMENTS_BAD;
    const uint8_t reference[] = {0x83, 0x02, id, kSm2PublicType};
    CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof reference, reference, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // 0x0100 is 256, the SM2 key size in bits, high byte first.
    const uint8_t keyBits[] = {0x01, 0x00};
    command.Set(0x00, 0x46, 0x00, 0x00, sizeof keyBits, keyBits, 0);
    uint8_t answer[kKeyAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    // Uses Transmit directly because this step needs its own two-minute limit, which TransmitPlain
    // takes no argument for.
    if (Transmit(&command, answer, &answerLength, nullptr, 0, kSmPlain, kGenerateTimeoutMs) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer, answerLength, out, outLength);
}

// Delivers X and Y together through the first output. The second buffer is never written, and its
// length is set to 0.
CK_RV CBankingToken::ReadSm2PublicKey(uint8_t keyIndex, uint8_t *point, uint64_t *pointLength, uint8_t *,
                                      uint64_t *secondLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(kSm2KeyKind))
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x80, 0xE6, kSm2PublicType, id, 0, nullptr, 0);
    uint8_t answer[kKeyAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    if (TransmitPlain(command, answer, &answerLength) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // Without a length pointer the call reports only that the token answered the read; the record
    // is not examined and secondLength stays untouched.
    if (!pointLength)
        return CKR_OK;
    if (secondLength)
        *secondLength = 0;
    // The key record: 51 82 00 41 then the 65-byte point 04 || X || Y.
    if (answerLength != sizeof kPointHeader - 1 + kPointLength ||
        std::memcmp(answer, kPointHeader, sizeof kPointHeader) != 0)
        return CKR_DEVICE_ERROR;
    // Skips four bytes, not five, so the 04 stays in the point: a 69-byte answer yields 65 bytes
    // from offset 4.
    return DeliverOutput(answer + sizeof kPointHeader - 1, kPointLength, point, pointLength);
}

CK_RV CBankingToken::ImportSm2PublicKey(uint8_t keyIndex, const uint8_t *point, uint64_t length)
{
    uint8_t id = 0;
    // The header is subtracted from the constant rather than added to length, so a huge length
    // cannot wrap around and pass. A null point is accepted only with length 0.
    if (!KeyIdOf(keyIndex, &id) || (!point && length) || length > kSm2PublicRecordBuffer - kSm2RecordHeader)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer record = Sm2KeyRecord(kSm2PublicTag, point, length, kSm2PublicRecordBuffer);
    return WriteKeyRecord(id, kSm2PublicType, record.data(), length + kSm2RecordHeader);
}

CK_RV CBankingToken::ImportSm2PrivateKey(uint8_t keyIndex, const uint8_t *value, uint64_t length)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || (!value && length) || length > kSm2PrivateRecordBuffer - kSm2RecordHeader)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer record = Sm2KeyRecord(kSm2PrivateTag, value, length, kSm2PrivateRecordBuffer);
    // Only the header and the value are written, not the whole capacity of the record buffer.
    return WriteKeyRecord(id, kSm2PrivateType, record.data(), length + kSm2RecordHeader);
}

CK_RV CBankingToken::Sm2Verify(uint8_t keyIndex, const uint8_t *hash, uint64_t hashLength, const uint8_t *signature,
                               uint64_t signatureLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(kSm2KeyKind) || (!hash && hashLength) ||
        (!signature && signatureLength))
        return CKR_ARGUMENTS_BAD;
    return Sm2VerifyOnToken(PlainTransmitter(), id, hash, hashLength, signature, signatureLength);
}

CK_RV CBankingToken::Sm2Encrypt(uint8_t keyIndex, const uint8_t *publicPoint, const uint8_t *in, uint64_t inLength,
                                uint8_t *out, uint64_t *outLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !publicPoint || !in || !outLength)
        return CKR_ARGUMENTS_BAD;
    // A false result ends the call before any command is sent. rv starts as CKR_OK, so stopping
    // here is not necessarily an error.
    if (CK_RV rv = CKR_OK; !Sm2OutputFits(false, inLength, out, outLength, &rv))
        return rv;
    return Sm2EncryptOnToken(PlainTransmitter(), DriverFamily::Banking, id, in, inLength, out, outLength);
}

CK_RV CBankingToken::Sm2Decrypt(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                                uint64_t *outLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !in || !outLength)
        return CKR_ARGUMENTS_BAD;
    // The first argument tells the size check that this is decryption; Sm2Encrypt passes false.
    if (CK_RV rv = CKR_OK; !Sm2OutputFits(true, inLength, out, outLength, &rv))
        return rv;
    // This token takes C1 with its 04.
    return Sm2DecryptOnToken(PlainTransmitter(), DriverFamily::Banking, id, kSm2PrivateType, true, in, inLength, out,
                             outLength);
}

CK_RV CBankingToken::HashInit() { return OnCardHashInit(PlainTransmitter()); }

CK_RV CBankingToken::HashUpdate(const uint8_t *data, uint64_t length)
{
    return OnCardHashUpdate(PlainTransmitter(), data, length);
}

CK_RV CBankingToken::HashFinal(uint8_t *digest, uint64_t capacity)
{
    // The last step bypasses TransmitPlain and hands ready-made command bytes to the driver's own
    // LockedExchange, with a timeout chosen by the hash helper.
    return OnCardHashFinal(
        [this](const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength, uint32_t timeoutMs) {
            return LockedExchange(command, length, answer, answerLength, timeoutMs);
        },
        digest, capacity);
}

PlainTransmit CBankingToken::PlainTransmitter()
{
    // Captures this by pointer, so the callable must not outlive the token object. The callers
    // here use it up within one statement.
    return [this](CApduCommand &command, uint8_t *response, uint64_t *responseLength) {
        return TransmitPlain(command, response, responseLength);
    };
}
