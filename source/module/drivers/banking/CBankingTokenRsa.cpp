// RSA key commands of both banking drivers. The token keeps every number
// little-endian. Its private-key operation signs when the input is a
// type-1 block around a known DigestInfo, and deciphers otherwise; a
// decipherment may need the user's confirmation on the token.
#include <algorithm>
#include <cstring>

#include "core/ByteHelpers.h"
#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/DigestInfoPrefixes.h"
#include "drivers/DriverOutput.h"
#include "drivers/StatusWords.h"
#include "drivers/TokenKeyAnswers.h"
#include "objects/Pkcs1Padding.h"

namespace {

// ReadRsaPublicKey and the public-key import use this type, while the container probe in
// CBankingTokenPin.cpp asks with 2A.
constexpr uint8_t kRsaPublicType = 0x2B;
constexpr uint8_t kRsaPrivateType = 0x23;
// Key generation alone gets this limit; the other commands here run with the usual one.
constexpr uint32_t kGenerateTimeoutMs = 120000;
constexpr uint64_t kRefusedBits = 512;
// Key answers must fit 300 bytes. Named apart from the class's kAnswerBuffer
// (the whole exchange's buffer), which would hide a namesake here.
constexpr uint64_t kKeyAnswerBuffer = 300;
constexpr uint64_t kFetchBuffer = 600;
// Input of at least this length makes the signature command ask for 256 bytes, shorter input for
// 128.
constexpr uint64_t kLongInput = 256;
constexpr uint64_t kModulus2048 = 256;
constexpr uint64_t kMinType1Padding = 8;

// A block to sign as the module pads one: 00 01, at least eight FF, 00,
// then the content. Any other block, a ciphertext whose second byte
// happens to be 01 among them, is deciphered.
bool IsType1SigningBlock(const uint8_t *in, uint64_t length)
{
    // Eleven bytes is the least that holds 00 01, eight FF and the closing 00, and it makes the
    // reads of the first two bytes valid.
    if (length < 3 + kMinType1Padding || in[0] != 0x00 || in[1] != 0x01)
        return false;
    uint64_t i = 2;
    while (i < length && in[i] == 0xFF)
        ++i;
    // For a 128-byte block around a 51-byte SHA-256 DigestInfo, i stops at 76 after 74 bytes of
    // FF. The bound is tested before in[i] is read, so a block that is FF to its end is refused.
    return i - 2 >= kMinType1Padding && i < length && in[i] == 0x00;
}
// ImportRsaCrtKey reads this many bytes from each of the five parts, whatever the caller
// allocated.
constexpr uint64_t kCrtPart = kModulus2048 / 2;
// The first 64 bytes of the reversed modulus travel in the environment command, the other 192 in
// the command after it.
constexpr uint64_t kInputPrefix = 0x40;
constexpr int kMaxGetResponses = 16;

struct DigestPrefix {
    const uint8_t *bytes;
    uint64_t length;
};

// Compared in this order.
constexpr DigestPrefix kPrefixes[] = {
    {kMd5DigestInfo, sizeof kMd5DigestInfo},
    {kSha1DigestInfo, sizeof kSha1DigestInfo},
    {kSha256DigestInfo, sizeof kSha256DigestInfo},
};

// The token's algorithm byte for a hash of that length; 0 for none.
uint8_t AlgorithmForHash(uint64_t length)
{
    // The length alone decides. 36 is the MD5 and SHA-1 pair of older TLS versions, which carries
    // no DigestInfo.
    switch (length) {
    case 16:
        return 0x32;
    case 20:
        return 0x12;
    case 32:
        return 0xF2;
    case 36:
        return 0x72;
    default:
        return 0;
    }
}

// Keeps a token time-out apart from a device error. Steps that compare with 9000 directly report
// every failure as CKR_DEVICE_ERROR.
CK_RV CommandResult(uint16_t sw)
{
    return StatusWordToRv(sw, DriverFamily::Banking, kScopeTokenTimeout, CKR_DEVICE_ERROR);
}

// Returns a reversed copy, so the caller's big-endian number stays as it was.
SecureBuffer Reversed(const uint8_t *data, uint64_t length)
{
    SecureBuffer out(data, static_cast<size_t>(length));
    ReverseBytes(out.data(), out.size());
    return out;
}

} // namespace

// Collects the rest of an answer announced by 61xx. On entry *length is the number of bytes
// already in the buffer and must not exceed capacity, or the subtraction below wraps. New bytes
// are appended and *length grows with them.
uint16_t CBankingToken::CompleteAnswer(uint16_t sw, uint8_t *answer, uint64_t capacity, uint64_t *length)
{
    for (int round = 0; (sw & 0xFF00) == 0x6100; ++round) {
        // 6100 announces 256 bytes. With 300 bytes of room that fits once; a following 6180 asks
        // for 128 where 44 are left and ends with kSwBufferTooSmall.
        const uint64_t announced = (sw & 0xFF) ? (sw & 0xFF) : 0x100;
        // The whole answer must fit the buffer.
        if (round == kMaxGetResponses || announced > capacity - *length)
            return kSwBufferTooSmall;
        const uint8_t command[] = {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw & 0xFF)};
        uint64_t got = capacity - *length;
        sw = ExchangeApdu(command, sizeof command, answer + *length, &got, kCommandTimeoutMs);
        if (sw == kSwBufferTooSmall)
            return sw;
        *length += got;
    }
    return sw;
}

CK_RV CBankingToken::GenerateRsaKeyPair(uint8_t keyIndex, uint8_t, uint64_t modulusBits, const uint8_t *, uint64_t,
                                        uint8_t *publicKey, uint64_t *publicKeyLength)
{
    uint8_t id = 0;
    // Only 512 bits is refused here; any other size is left to the token.
    if (modulusBits == kRefusedBits || !KeyIdOf(keyIndex, &id))
        return CKR_ARGUMENTS_BAD;
    // The first command names the key that the generate command then fills, so the two must stay
    // together and in this order.
    const uint8_t reference[] = {0x84, 0x02, id, kRsaPrivateType};
    CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof reference, reference, 0);
    if (CK_RV rv = CommandResult(TransmitPlain(command, nullptr, nullptr)); rv != CKR_OK)
        return rv;
    // The bit count goes high byte first, unlike the key numbers: 2048 is sent as 08 00.
    const uint8_t bits[] = {static_cast<uint8_t>(modulusBits >> 8), static_cast<uint8_t>(modulusBits)};
    command.Set(0x00, 0x46, 0x00, 0x00, sizeof bits, bits, 0);
    uint8_t answer[kKeyAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    if (Transmit(&command, answer, &answerLength, nullptr, 0, kSmPlain, kGenerateTimeoutMs) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer, answerLength, publicKey, publicKeyLength);
}

CK_RV CBankingToken::ImportRsaPublicKey(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::ImportRsaPrivateKey(uint8_t, const uint8_t *, uint64_t, uint64_t, const uint8_t *,
                                         const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
                                         const uint8_t *, const uint8_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The caller would take CKR_OK with nothing written for a signature.
CK_RV CBankingToken::RsaPkcsPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Takes big-endian numbers and writes the key in four commands: environment with the first modulus
// bytes, rest of the modulus, environment again, exponent. A failure in between returns at once
// and does not undo the earlier steps.
CK_RV CBankingToken::ImportRsaPublicKey2048(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                            const uint8_t *exponent, uint64_t exponentLength)
{
    uint8_t id = 0;
    // The lengths are bounded by the commands' buffers, though no caller
    // passes anything but 256 and 3 or 4.
    if (!KeyIdOf(keyIndex, &id) || !modulus || !exponent || modulusLength != kModulus2048 || exponentLength == 0 ||
        exponentLength > 4)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer n = Reversed(modulus, modulusLength);
    // 83 02 id type names the key and 89 40 introduces 64 modulus bytes, 70 bytes in all. After
    // the reversal these are the least significant ones.
    uint8_t environment[6 + kInputPrefix] = {0x83, 0x02, id, kRsaPublicType, 0x89, kInputPrefix};
    std::memcpy(environment + 6, n.data(), kInputPrefix);
    CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof environment, environment, 0);
    if (CK_RV rv = CommandResult(TransmitPlain(command, nullptr, nullptr)); rv != CKR_OK)
        return rv;
    command.Set(0x00, 0x46, 0x0B, 0x00, n.size() - kInputPrefix, n.data() + kInputPrefix, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // Only the first four bytes are sent this time: the key reference without the modulus part.
    command.Set(0x00, 0x22, 0x01, 0xB8, 4, environment, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    // An exponent given as 00 01 00 01 goes out as 01 00 01 00.
    const SecureBuffer e = Reversed(exponent, exponentLength);
    command.Set(0x00, 0x46, 0x0D, 0x00, e.size(), e.data(), 0);
    return TransmitPlain(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CBankingToken::ImportRsaCrtKey(uint8_t keyIndex, const uint8_t *modulus, uint64_t modulusLength,
                                     const uint8_t *exponent, uint64_t exponentLength, const uint8_t *const parts[5])
{
    uint8_t id = 0;
    // All five pointers are checked before the first command, so a missing part cannot leave a
    // half-written private key.
    if (!KeyIdOf(keyIndex, &id) || !parts ||
        std::any_of(parts, parts + 5, [](const uint8_t *part) { return part == nullptr; }))
        return CKR_ARGUMENTS_BAD;
    const uint8_t reference[] = {0x84, 0x02, id, kRsaPrivateType};
    // The component number is also P1 of the import command, so the order of parts matters. The
    // key reference is sent again before each part.
    for (uint8_t component = 1; component <= 5; ++component) {
        CApduCommand command(0x00, 0x22, 0x01, 0xB8, sizeof reference, reference, 0);
        if (CK_RV rv = CommandResult(TransmitPlain(command, nullptr, nullptr)); rv != CKR_OK)
            return rv;
        const SecureBuffer part = Reversed(parts[component - 1], kCrtPart);
        command.Set(0x00, 0x46, component, 0x00, part.size(), part.data(), 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
    }
    // The public half goes to the same key index last, and that method checks the modulus and
    // exponent itself.
    return ImportRsaPublicKey2048(keyIndex, modulus, modulusLength, exponent, exponentLength);
}

// Unpads the input, looks for a hash in it, selects the key and then either signs the hash or
// deciphers the input. The length of what remains after unpadding and prefix removal chooses
// between the two.
CK_RV CBankingToken::RsaPrivateOperation(uint8_t keyIndex, const uint8_t *in, uint64_t inLength, uint8_t *out,
                                         uint64_t *outLength)
{
    if (!in || inLength == 0 || inLength > kKeyAnswerBuffer || !outLength)
        return CKR_ARGUMENTS_BAD;
    // A type-1 block gives up its content; anything else is taken whole.
    SecureBuffer work(kKeyAnswerBuffer);
    // The unpadding gets the block without its leading 00, hence in + 1 and inLength - 1. A
    // negative result means that there is nothing to unpad, and the input is copied whole.
    const int unpadded = IsType1SigningBlock(in, inLength)
                             ? Pkcs1UnpadType1(work.data(), static_cast<int32_t>(work.size()), in + 1,
                                               static_cast<uint32_t>(inLength - 1), static_cast<int32_t>(inLength))
                             : -1;
    if (unpadded >= 0)
        work.resize(static_cast<size_t>(unpadded));
    else
        work.Assign(in, static_cast<size_t>(inLength));

    // A 51-byte SHA-256 DigestInfo loses its 19-byte prefix, which leaves 32 bytes and algorithm
    // F2. With no known prefix the whole content counts as the hash.
    const uint8_t *hash = work.data();
    uint64_t hashLength = work.size();
    for (const DigestPrefix &prefix : kPrefixes) {
        if (work.size() >= prefix.length && std::memcmp(work.data(), prefix.bytes, prefix.length) == 0) {
            hash = work.data() + prefix.length;
            hashLength = work.size() - prefix.length;
            break;
        }
    }
    rsaAlgorithm_ = AlgorithmForHash(hashLength);
    const bool signing = rsaAlgorithm_ != 0;

    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN))
        return CKR_ARGUMENTS_BAD;
    const uint8_t signEnvironment[] = {0x80, 0x01, static_cast<uint8_t>(rsaAlgorithm_), 0x84, 0x02, id,
                                       kRsaPrivateType};
    const uint8_t decipherEnvironment[] = {0x80, 0x01, 0x80, 0x84, 0x02, id, kRsaPrivateType};
    // Both templates are seven bytes long, so the size of the signing one serves for either.
    CApduCommand command(0x00, 0x22, signing ? 0x41 : 0x81, signing ? 0xB6 : 0xB8, sizeof signEnvironment,
                         signing ? signEnvironment : decipherEnvironment, 0);
    if (CK_RV rv = CommandResult(TransmitPlain(command, nullptr, nullptr)); rv != CKR_OK)
        return rv;

    SecureBuffer answer(kFetchBuffer);
    // Must match the room given to the last exchange, because CompleteAnswer works out the space
    // left from it.
    uint64_t capacity = kKeyAnswerBuffer;
    uint64_t answerLength = capacity;
    uint16_t sw;
    if (signing) {
        // Only the bare hash is loaded; its kind was named by the algorithm byte in the
        // environment.
        command.Set(0x00, 0x2A, 0x90, 0x81, hashLength, hash, 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
        command.Set(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, inLength >= kLongInput ? 0x100 : 0x80);
        sw = TransmitPlain(command, answer.data(), &answerLength);
    } else {
        command.Set(0x00, 0x2A, 0x80, 0x86, work.size(), work.data(), 0);
        sw = TransmitPlain(command, answer.data(), &answerLength);
        if (sw == kSwConfirmOnToken) {
            const char *title = IsHidTransport() ? "common sign" : "delete private key";
            if (CK_RV rv = PressConfirm(title, LanguageId(), &sw); rv != CKR_OK)
                return rv;
            // The word now comes from the confirmation, which put nothing into answer, so a
            // following 61xx must fill it from the start.
            answerLength = 0;
        }
        // The result waits on the token until it is fetched.
        if (sw == 0x6982) {
            // The fetch takes no more than the caller can hold, and at most 600 bytes when out is
            // null.
            capacity = std::min<uint64_t>(out ? *outLength : kFetchBuffer, kFetchBuffer);
            answerLength = capacity;
            command.Set(0x80, 0x5E, 0x00, 0x00, 0, nullptr, 0);
            sw = TransmitPlain(command, answer.data(), &answerLength);
        }
    }
    if (sw == kSwBufferTooSmall)
        return CKR_DEVICE_ERROR;
    if ((sw & 0xFF00) == 0x6100)
        sw = CompleteAnswer(sw, answer.data(), capacity, &answerLength);
    if (sw != kSwSuccess)
        return CKR_DEVICE_ERROR;

    // A size query or a short buffer is handled with the padding still in place. A decipherment
    // therefore needs room for the whole padded answer, even if the plain text is much shorter.
    if (!out || *outLength < answerLength)
        return DeliverOutput(answer.data(), answerLength, out, outLength);
    // For a 128-byte answer with 32 bytes of plain text the zero is at 95, so skip becomes 96. If
    // no zero is found, skip stays 0 and the answer is delivered whole. A signature is never cut.
    uint64_t skip = 0;
    if (!signing) {
        // Type-2 padding: everything up to the first zero after byte 0.
        for (uint64_t i = 1; i < answerLength; ++i)
            if (answer[i] == 0) {
                skip = i + 1;
                break;
            }
    }
    return DeliverOutput(answer.data() + skip, answerLength - skip, out, outLength);
}

CK_RV CBankingToken::ReadRsaPublicKey(uint8_t keyIndex, uint8_t *modulus, uint64_t *modulusLength, uint8_t *exponent,
                                      uint64_t *exponentLength, uint8_t)
{
    uint8_t id = 0;
    // The two length pointers are required, while modulus and exponent are passed on unchecked to
    // DeliverRsaPublicAnswer.
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN) || !modulusLength ||
        !exponentLength)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x80, 0xE6, kRsaPublicType, id, 0, nullptr, 0);
    uint8_t answer[kKeyAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    if (CK_RV rv = CommandResult(TransmitPlain(command, answer, &answerLength)); rv != CKR_OK)
        return rv;
    return DeliverRsaPublicAnswer(answer, answerLength, modulus, modulusLength, exponent, exponentLength);
}
