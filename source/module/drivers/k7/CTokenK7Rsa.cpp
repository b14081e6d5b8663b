// RSA key commands of the first token model. The token keeps every number
// little-endian: moduli, exponents and CRT components are byte-reversed on
// the way in and out, except the exponent inside a private-key record and
// the input of the private operation.
#include <algorithm>
#include <cstring>

#include "core/ByteHelpers.h"
#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/DriverOutput.h"
#include "drivers/StatusWords.h"
#include "drivers/TokenKeyAnswers.h"

namespace {

// Generates, imports and reads RSA keys and runs the private operation. Apart from record writes
// and the public read, a key is first named by an MSE SET (INS 22) and the next command acts on
// that selection, so the two must stay together. Imports split by modulus length: up to 128 bytes,
// one KeyRecord goes through WriteKeyRecord; a 256-byte key is loaded in pieces, the CRT parts
// through WriteCrtPart and then the modulus and exponent through ImportRsaPublicKey2048.
constexpr uint8_t kRsaPublicType = 0x2A;
constexpr uint8_t kRsaPrivateType = 0x22;
constexpr uint32_t kGenerateTimeoutMs = 240000;
constexpr uint64_t kAnswerBuffer = 300;
constexpr uint64_t kMinModulus = 64;
constexpr uint64_t kRecordModulus = 128;  // keys up to 1024 bits go as one record
constexpr uint64_t kModulus2048 = 256;
constexpr uint64_t kCrtPart = kModulus2048 / 2;
constexpr uint64_t kMinBits = 512;
constexpr uint64_t kMaxBits = 2048;
constexpr uint64_t kInputPrefix = 0x40; // rides in the MSE SET's tag 89
constexpr uint64_t kLongInputLe = 0x100;
// The record's length goes out in one byte.
constexpr uint64_t kMaxRecord = 0xFF;

// The 2048-bit route takes 65537 as 01 00 01 or as 00 01 00 01, and no other exponent length.
bool ExponentFor2048(uint64_t length) { return length == 3 || length == 4; }

// Reverses a copy in a wiping buffer, so the caller's number keeps its order and private parts are
// not left in plain memory.
SecureBuffer Reversed(const uint8_t *data, uint64_t length)
{
    SecureBuffer out(data, static_cast<size_t>(length));
    ReverseBytes(out.data(), out.size());
    return out;
}

// 00 00 'E' E exponent tag 82 Mhi Mlo number.
SecureBuffer KeyRecord(const uint8_t *exponent, uint64_t exponentLength, uint8_t tag, const SecureBuffer &number)
{
    // The 8 fixed bytes are 00 00, 'E', the exponent length, the tag, 82 and two length bytes. A
    // 128-byte number with a 3-byte exponent makes 139 bytes, its length written as 00 80.
    SecureBuffer record(static_cast<size_t>(exponentLength + number.size() + 8));
    uint8_t *at = record.data();
    *at++ = 0x00;
    *at++ = 0x00;
    *at++ = 'E';
    *at++ = static_cast<uint8_t>(exponentLength);
    // Callers may pass a null exponent with length 0, and memcpy must not get a null pointer even
    // for no bytes.
    if (exponentLength)
        std::memcpy(at, exponent, static_cast<size_t>(exponentLength));
    at += exponentLength;
    *at++ = tag;
    *at++ = 0x82;
    *at++ = static_cast<uint8_t>(number.size() >> 8);
    *at++ = static_cast<uint8_t>(number.size());
    std::memcpy(at, number.data(), number.size());
    return record;
}

} // namespace

// Only the key index and the bit count reach the token; the unnamed parameters are ignored.
CK_RV CTokenK7::GenerateRsaKeyPair(uint8_t keyIndex, uint8_t, uint64_t modulusBits, const uint8_t *, uint64_t,
                                   uint8_t *publicKey, uint64_t *publicKeyLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id))
        return CKR_ARGUMENTS_BAD;
    const uint8_t reference[] = {0x83, 0x02, id, kRsaPublicType};
    CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof reference, reference, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // High byte first, unlike the key numbers: 2048 goes as 08 00.
    const uint8_t bits[] = {static_cast<uint8_t>(modulusBits >> 8), static_cast<uint8_t>(modulusBits)};
    command.Set(0x00, 0x46, 0x00, 0x00, sizeof bits, bits, 0);
    uint8_t answer[kAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    // Goes through Transmit itself to allow 240 seconds, because making an RSA pair on a card can
    // take far longer than an ordinary command.
    if (Transmit(&command, answer, &answerLength, nullptr, 0, kSmPlain, kGenerateTimeoutMs) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer, answerLength, publicKey, publicKeyLength);
}

// Moduli under 64 or over 256 bytes give CKR_KEY_SIZE_RANGE. Lengths from 129 to 255 pass that
// test, but the 2048-bit route then refuses them with CKR_ARGUMENTS_BAD.
CK_RV CTokenK7::ImportRsaPublicKey(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                   const uint8_t *exponent, uint64_t exponentLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !modulus || (!exponent && exponentLength))
        return CKR_ARGUMENTS_BAD;
    if (modulusLength < kMinModulus || modulusLength > kModulus2048)
        return CKR_KEY_SIZE_RANGE;
    if (modulusLength > kRecordModulus)
        return ImportRsaPublicKey2048(keyIndex, modulus, modulusLength, exponent, exponentLength);
    // Written so that a huge exponent length cannot wrap the sum.
    if (exponentLength > kMaxRecord - 8 - modulusLength)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer e = Reversed(exponent, exponentLength);
    const SecureBuffer record = KeyRecord(e.data(), e.size(), 'N', Reversed(modulus, modulusLength));
    // The cast loses nothing: with a 128-byte modulus the check above allows 255 - 8 - 128 = 119
    // exponent bytes, which makes a record of exactly 255.
    return WriteKeyRecord(id, kRsaPublicType, record.data(), static_cast<uint8_t>(record.size()));
}

// Four commands in a fixed order: select the key along with the first modulus bytes, load the
// other 192, select the key again, load the exponent. Nothing is rolled back when a later one
// fails.
CK_RV CTokenK7::ImportRsaPublicKey2048(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                       const uint8_t *exponent, uint64_t exponentLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !modulus || !exponent || modulusLength != kModulus2048 ||
        !ExponentFor2048(exponentLength))
        return CKR_ARGUMENTS_BAD;
    // Reversed before it is split, so the 64 bytes in the MSE SET are the low-order end of the
    // modulus.
    const SecureBuffer n = Reversed(modulus, modulusLength);
    // The first 64 bytes ride in the MSE SET, the rest in the load.
    uint8_t environment[6 + kInputPrefix] = {0x83, 0x02, id, kRsaPublicType, 0x89, kInputPrefix};
    std::memcpy(environment + 6, n.data(), kInputPrefix);
    CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof environment, environment, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    command.Set(0x00, 0x46, 0x0B, 0x00, n.size() - kInputPrefix, n.data() + kInputPrefix, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // Just the first four bytes this time: the key reference without tag 89 and its data.
    command.Set(0x00, 0x22, 0x01, 0xB8, 4, environment, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    const SecureBuffer e = Reversed(exponent, exponentLength);
    command.Set(0x00, 0x46, 0x0D, 0x00, e.size(), e.data(), 0);
    return TransmitPlain(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// The numbers come without lengths, so the caller must supply full-size buffers: (modulusBits + 7)
// / 8 bytes for the modulus and, for short keys, the private exponent, and 128 bytes for each CRT
// part. Short keys ignore the CRT parts.
CK_RV CTokenK7::ImportRsaPrivateKey(uint8_t keyIndex, const uint8_t *publicExponent, uint64_t exponentLength,
                                    uint64_t modulusBits, const uint8_t *modulus, const uint8_t *privateExponent,
                                    const uint8_t *p, const uint8_t *q, const uint8_t *dp, const uint8_t *dq,
                                    const uint8_t *qinv)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !modulus || (!publicExponent && exponentLength))
        return CKR_ARGUMENTS_BAD;
    if (modulusBits < kMinBits || modulusBits > kMaxBits)
        return CKR_KEY_SIZE_RANGE;
    // Rounds up: 1023 bits take 128 bytes, and 2041 to 2048 bits give 256, the one length above
    // 128 that is accepted.
    const uint64_t modulusLength = (modulusBits + 7) / 8;
    if (modulusLength <= kRecordModulus) {
        if (!privateExponent || exponentLength > kMaxRecord - 8 - modulusLength)
            return CKR_ARGUMENTS_BAD;
        // The public exponent goes as given, the private one reversed.
        const SecureBuffer record =
            KeyRecord(publicExponent, exponentLength, 'D', Reversed(privateExponent, modulusLength));
        // The checks so far also cover those of ImportRsaPublicKey, so once this record is written
        // only a failed exchange can keep the public half from following.
        if (CK_RV rv = WriteKeyRecord(id, kRsaPrivateType, record.data(), static_cast<uint8_t>(record.size()));
            rv != CKR_OK)
            return rv;
        return ImportRsaPublicKey(keyIndex, modulus, modulusLength, publicExponent, exponentLength);
    }
    // The private exponent is not sent: the token works from the CRT parts.
    // Everything is checked before the first part goes, so a refused key
    // leaves the key file as it was.
    const uint8_t *parts[] = {p, q, dp, dq, qinv};
    if (modulusLength != kModulus2048 || !ExponentFor2048(exponentLength) ||
        std::any_of(std::begin(parts), std::end(parts), [](const uint8_t *part) { return part == nullptr; }))
        return CKR_ARGUMENTS_BAD;
    // The component number becomes P1 of the load, 1 for p through 5 for qinv, so the order of
    // parts must not change.
    for (uint8_t component = 1; component <= 5; ++component) {
        if (CK_RV rv = WriteCrtPart(keyIndex, component, parts[component - 1], kCrtPart); rv != CKR_OK)
            return rv;
    }
    return ImportRsaPublicKey2048(keyIndex, modulus, modulusLength, publicExponent, exponentLength);
}

// Selects the private key anew for every part, under tag 84 where the public loads use 83.
CK_RV CTokenK7::WriteCrtPart(uint8_t keyIndex, uint8_t component, const uint8_t *value, uint64_t length)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !value || length != kCrtPart)
        return CKR_ARGUMENTS_BAD;
    const uint8_t reference[] = {0x84, 0x02, id, kRsaPrivateType};
    CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof reference, reference, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    const SecureBuffer part = Reversed(value, length);
    command.Set(0x00, 0x46, component, 0x00, part.size(), part.data(), 0);
    return TransmitPlain(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// A 256-byte block is too long for the one-byte length of a short command, so its first 64 bytes
// travel in the MSE SET and the other 192 in the operation itself. A 128-byte block goes whole in
// the second command.
CK_RV CTokenK7::RsaPrivateOperation(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                                    uint64_t *outLength)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN) || (!in && inLength))
        return CKR_ARGUMENTS_BAD;
    // The input goes as given: a full block, padding included.
    const bool longInput = inLength >= kModulus2048;
    SecureBuffer environment({0x80, 0x01, 0x80, 0x83, 0x02, id, kRsaPrivateType});
    uint64_t prefix = 0;
    if (longInput) {
        prefix = kInputPrefix;
        // Tag 89 and its length land at 7 and 8 and the data from 9 on, 7 + 2 + 64 = 73 bytes in
        // all.
        environment.resize(environment.size() + 2 + prefix);
        environment[7] = 0x89;
        environment[8] = static_cast<uint8_t>(prefix);
        std::memcpy(environment.data() + 9, in, static_cast<size_t>(prefix));
    }
    CApduCommand command(0x00, 0x22, 0x41, 0xB8, environment.size(), environment.data(), 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    command.Set(0x00, 0x2A, 0x86, 0x80, inLength - prefix, in + prefix, longInput ? kLongInputLe : 0);
    // A wiping buffer, since the result of a private operation may be decrypted plaintext.
    SecureBuffer answer(kAnswerBuffer);
    uint64_t answerLength = answer.size();
    // The result is a full block, as long as the input.
    if (TransmitPlain(command, answer.data(), &answerLength) != kSwSuccess || answerLength != inLength)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer.data(), answerLength, out, outLength);
}

// The key objects never call it on this token, which does both RSA
// mechanisms in hardware; it sends nothing.
CK_RV CTokenK7::RsaPkcsPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Names the key in P2, so no MSE SET comes first. GetKeyContainerCount uses the same read as its
// probe: an index without a key shows up as a failed status word.
CK_RV CTokenK7::ReadRsaPublicKey(uint8_t keyIndex, uint8_t *modulus, uint64_t *modulusLength, uint8_t *exponent,
                                 uint64_t *exponentLength, uint8_t)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || !modulusLength || !exponentLength)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x80, 0xE6, kRsaPublicType, id, 0, nullptr, 0);
    uint8_t answer[kAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    if (TransmitPlain(command, answer, &answerLength) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    return DeliverRsaPublicAnswer(answer, answerLength, modulus, modulusLength, exponent, exponentLength);
}
