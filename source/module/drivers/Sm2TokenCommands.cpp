/*
 * Drives SM2 verification, encryption and decryption and the card's own hash as fixed sequences of
 * commands. Each SM2 operation first selects the key and algorithm in the card's security
 * environment, then sends the data, and stops at the first command that fails. Sm2OutputFits is
 * meant to run before encryption or decryption, so that size queries and short buffers end without
 * reaching the token. The hash keeps its running state on the card, so init, updates and final
 * must follow one another in that order.
 */
#include "drivers/Sm2TokenCommands.h"

#include <algorithm>
#include <cstring>

#include "core/SecureBuffer.h"
#include "drivers/DriverOutput.h"

namespace {

constexpr uint8_t kSm2PublicType = 0x1B;
constexpr uint64_t kMaxSignature = 0xFF;
constexpr uint64_t kCipherAnswerBuffer = 1024;
constexpr uint64_t kMaxPlain = 512;
// SM2 ciphertext adds a 64-byte point (C1) and a 32-byte hash (C3) to the plaintext; the leading
// 04 is not counted here.
constexpr uint64_t kCipherOverhead = 96;
constexpr uint64_t kHashPiece = 0x200;
constexpr uint64_t kDigestLength = 32;
constexpr uint64_t kFinalAnswerBuffer = 48;
constexpr uint32_t kFinalTimeoutMs = 100000;

} // namespace

// False means the call is finished and *rv is its result, which is CKR_OK for a size query with a
// null out. Encrypting 100 bytes needs 196, and decrypting 196 needs 100. An input over the limit
// is refused before *outLength is touched.
bool Sm2OutputFits(bool decrypt, uint64_t inLength, const uint8_t *out, uint64_t *outLength, CK_RV *rv)
{
    if (inLength > (decrypt ? kMaxPlain + kCipherOverhead : kMaxPlain)) {
        *rv = CKR_DATA_LEN_RANGE;
        return false;
    }
    uint64_t needed = inLength + kCipherOverhead;
    // A ciphertext of 96 bytes or fewer would wrap the unsigned subtraction, so it counts as
    // needing 0.
    if (decrypt)
        needed = inLength > kCipherOverhead ? inLength - kCipherOverhead : 0;
    if (!out || *outLength < needed) {
        *outLength = needed;
        *rv = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        return false;
    }
    return true;
}

CK_RV Sm2VerifyOnToken(const PlainTransmit &transmit, uint8_t keyId, const uint8_t *hash, uint64_t hashLength,
                       const uint8_t *signature, uint64_t signatureLength)
{
    // The signature's length travels in one byte.
    if (signatureLength > kMaxSignature)
        return CKR_SIGNATURE_LEN_RANGE;
    // Tag, length, value: 80 01 gives the algorithm byte, and 83 02 covers the two bytes after it,
    // keyId and the key type.
    const uint8_t environment[] = {0x80, 0x01, 0x52, 0x83, 0x02, keyId, kSm2PublicType};
    CApduCommand command(0x00, 0x22, 0x81, 0xB6, sizeof environment, environment, 0);
    if (transmit(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    command.Set(0x00, 0x2A, 0x90, 0x81, hashLength, hash, 0);
    if (transmit(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // Sized for the longest signature the length check lets through, plus the tag 9E and the
    // length byte; the check must stay ahead of this copy.
    uint8_t data[2 + kMaxSignature];
    data[0] = 0x9E;
    data[1] = static_cast<uint8_t>(signatureLength);
    if (signatureLength)
        std::memcpy(data + 2, signature, static_cast<size_t>(signatureLength));
    command.Set(0x00, 0x2A, 0x00, 0xA8, signatureLength + 2, data, 0);
    return transmit(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV Sm2EncryptOnToken(const PlainTransmit &transmit, DriverFamily family, uint8_t keyId, const uint8_t *in,
                        uint64_t inLength, uint8_t *out, uint64_t *outLength)
{
    const uint8_t environment[] = {0x80, 0x01, 0xC0, 0x83, 0x02, keyId, kSm2PublicType};
    CApduCommand command(0x00, 0x22, 0x41, 0xB8, sizeof environment, environment, 0);
    if (transmit(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    command.Set(0x00, 0x2A, 0x86, 0x80, inLength, in, 0);
    uint8_t answer[kCipherAnswerBuffer] = {};
    // The largest plaintext, 512 bytes, comes back as 512 + 96 + 1 = 609 bytes, which fits the
    // buffer.
    uint64_t answerLength = sizeof answer;
    const uint16_t sw = transmit(command, answer, &answerLength);
    if (sw != kSwSuccess)
        return StatusWordToRv(sw, family, kScopeWrongData, CKR_DEVICE_ERROR);
    // Exactly the ciphertext of this plaintext after the 04.
    const uint64_t needed = inLength + kCipherOverhead;
    if (answerLength != needed + 1 || answer[0] != 0x04)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer + 1, needed, out, outLength);
}

CK_RV Sm2DecryptOnToken(const PlainTransmit &transmit, DriverFamily family, uint8_t keyId, uint8_t privateType,
                        bool withPointPrefix, const uint8_t *in, uint64_t inLength, uint8_t *out,
                        uint64_t *outLength)
{
    // Worked out from the caller's ciphertext before the optional 04 is added, so the prefix does
    // not shift the length expected of the answer.
    const uint64_t expected = inLength > kCipherOverhead ? inLength - kCipherOverhead : 0;
    const uint8_t environment[] = {0x80, 0x01, 0xC0, 0x84, 0x02, keyId, privateType};
    CApduCommand command(0x00, 0x22, 0x81, 0xB8, sizeof environment, environment, 0);
    if (transmit(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    const size_t prefix = withPointPrefix ? 1 : 0;
    // One extra byte is reserved only when the 04 is wanted: 196 bytes of ciphertext then travel
    // as 197, starting at offset 1.
    SecureBuffer cipher(static_cast<size_t>(inLength) + prefix);
    if (withPointPrefix)
        cipher[0] = 0x04;
    std::memcpy(cipher.data() + prefix, in, static_cast<size_t>(inLength));
    command.Set(0x00, 0x2A, 0x80, 0x86, cipher.size(), cipher.data(), 0);
    SecureBuffer answer(kCipherAnswerBuffer);
    uint64_t answerLength = answer.size();
    const uint16_t sw = transmit(command, answer.data(), &answerLength);
    if (sw != kSwSuccess)
        return StatusWordToRv(sw, family, kScopeWrongData | kScopeSecurity, CKR_DEVICE_ERROR);
    // Any other length is refused before output is delivered, so the caller does not receive a
    // partial or overlong plaintext.
    if (answerLength != expected)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer.data(), answerLength, out, outLength);
}

CK_RV OnCardHashInit(const PlainTransmit &transmit)
{
    static const uint8_t kAlgorithm[] = {0x80, 0x01, 0x52};
    CApduCommand command(0x00, 0x22, 0x01, 0xAA, sizeof kAlgorithm, kAlgorithm, 0);
    return transmit(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV OnCardHashUpdate(const PlainTransmit &transmit, const uint8_t *data, uint64_t length)
{
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command;
    // 1200 bytes go out as 512, 512 and 176. The last piece has the same header as the others;
    // only the final command marks the end of the message. A length of 0 sends nothing and
    // succeeds. After a failure the earlier pieces have already been sent, so repeating the call
    // would feed them in again.
    for (uint64_t done = 0; done < length;) {
        const uint64_t piece = std::min(kHashPiece, length - done);
        command.Set(0x10, 0x2D, 0x83, 0x86, piece, data + done, 0);
        if (transmit(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
        done += piece;
    }
    return CKR_OK;
}

CK_RV OnCardHashFinal(const RawExchange &exchange, uint8_t *digest, uint64_t capacity)
{
    // Checked first: the final command ends the token's context, and the
    // digest could not be asked for again.
    if (digest && capacity < kDigestLength)
        return CKR_BUFFER_TOO_SMALL;
    // An extended Le of zero: as many bytes as the token has.
    static const uint8_t kFinal[] = {0x00, 0x2A, 0x90, 0x80, 0x00, 0x00, 0x00};
    uint8_t answer[kFinalAnswerBuffer] = {};
    uint64_t answerLength = sizeof answer;
    if (CK_RV rv = exchange(kFinal, sizeof kFinal, answer, &answerLength, kFinalTimeoutMs); rv != CKR_OK)
        return rv;
    // The raw exchange leaves the status word in the answer, so 32 digest bytes and 90 00 make
    // exactly 34. The digest is copied only after this check; with a null digest the context is
    // still ended and the result dropped.
    if (answerLength != kDigestLength + 2 || answer[kDigestLength] != 0x90 || answer[kDigestLength + 1] != 0x00)
        return CKR_DEVICE_ERROR;
    if (digest)
        std::memcpy(digest, answer, kDigestLength);
    return CKR_OK;
}
