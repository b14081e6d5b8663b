/*
 * Finds out which of two on-card ciphers a token offers and runs them. JoinKeyAndCrypt puts the
 * key in front of the data and calls the token's SymmetricCipher; RunOnCardCipher takes that same
 * layout, cuts the data into commands that each carry the key again, and carries CBC chaining
 * across them on the host. It refuses a mechanism that GetMechanismInfo does not report, which is
 * why the probes decide what gets listed. MakeSymmetricKeyRecord stands apart and prepares a key
 * for storing.
 */
#include "drivers/OnCardCipher.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/CTokenBase.h"

namespace {

constexpr CK_FLAGS kKeyGenFlags = CKF_HW | CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS kCipherFlags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
// Key and data of one command.
constexpr uint64_t kMaxCommandBody = 0xFF0;
constexpr uint64_t kAnswerBuffer = 4128;
constexpr uint64_t kProbeAnswer = 256;
constexpr uint8_t kEcbCla = 0x00;
constexpr uint8_t kCbcCla = 0xC0;
constexpr uint8_t kSsf33KeyType = 10;
constexpr uint8_t kScb2KeyType = 11;
constexpr uint8_t kMaxKeyType = 16;
constexpr uint8_t kSsf33Usage = 0x30;
constexpr uint8_t kScb2Usage = 0x32;

bool IsCbc(CK_MECHANISM_TYPE mechanism) { return mechanism == CKM_SSF33_CBC || mechanism == CKM_SCB2_CBC; }

void XorBlock(uint8_t *into, const uint8_t *with)
{
    for (uint64_t i = 0; i < kCipherBlock; ++i)
        into[i] ^= with[i];
}

// Only the Banking family gives this status word the meaning of a timeout; for other drivers it is
// handled like any other failure.
bool TimedOut(const OnCardCipherProfile &profile, uint16_t sw)
{
    return profile.family == DriverFamily::Banking && sw == kSwTokenTimeout;
}

} // namespace

const MechanismRow kSsf33Rows[4] = {
    {CKM_SSF33_KEY_GEN, 128, 128, kKeyGenFlags},
    {CKM_SSF33_CBC, 16, 16, kCipherFlags},
    {CKM_SSF33_ECB, 16, 16, kCipherFlags},
    {CKM_SSF33_CBC_PAD, 16, 16, kCipherFlags},
};

const MechanismRow kScb2Rows[4] = {
    {CKM_SCB2_KEY_GEN, 128, 128, kKeyGenFlags},
    {CKM_SCB2_CBC, 32, 32, kCipherFlags},
    {CKM_SCB2_ECB, 32, 32, kCipherFlags},
    {CKM_SCB2_CBC_PAD, 32, 32, kCipherFlags},
};

CK_RV ProbeOnCardCipher(CTokenBase &token, const OnCardCipherProfile &profile, uint8_t ins)
{
    CApduCommand probe(0x00, ins, 0x00, 0x00, 0, nullptr, 1);
    uint8_t answer[kProbeAnswer] = {};
    uint64_t length = sizeof answer;
    const uint16_t sw = token.Transmit(&probe, answer, &length, nullptr, 0, kSmPlain, profile.timeoutMs);
    if (sw == kSwTransportFailure)
        return CKR_DEVICE_ERROR;
    if (TimedOut(profile, sw))
        return CKR_VENDOR_TOKEN_TIMEOUT;
    // Success alone is not enough: the cipher counts as present only when the answer is a single
    // zero byte.
    if (sw == kSwSuccess && length == 1 && answer[0] == 0x00)
        return CKR_OK;
    // Kept distinct from CKR_DEVICE_ERROR so that ProbeBothCiphers goes on to the next cipher.
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV ProbeBothCiphers(const std::function<CK_RV()> &probeSsf33, const std::function<CK_RV()> &probeScb2,
                       const std::function<void(const MechanismRow (&rows)[4])> &addRows)
{
    for (const auto &[probe, rows] : {std::pair{&probeSsf33, &kSsf33Rows}, std::pair{&probeScb2, &kScb2Rows}}) {
        const CK_RV rv = (*probe)();
        // Only a device error ends the probing. Other failures, a timeout included, just leave
        // that cipher's rows out. Rows added for the first cipher stay even if the second probe
        // stops here.
        if (rv == CKR_DEVICE_ERROR)
            return rv;
        if (rv == CKR_OK)
            addRows(*rows);
    }
    return CKR_OK;
}

uint64_t OnCardCipherKeyLength(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_SSF33_ECB:
    case CKM_SSF33_CBC:
        return kSsf33KeyLength;
    case CKM_SCB2_ECB:
    case CKM_SCB2_CBC:
        return kScb2KeyLength;
    // Zero means that the mechanism cannot be run here, and callers turn it into
    // CKR_MECHANISM_INVALID. The CBC_PAD mechanisms land here too, although the tables above list
    // them.
    default:
        return 0;
    }
}

// A null input or output is refused even for a length of zero, and pointer or key faults are
// reported ahead of a bad data length.
CK_RV CheckCipherArguments(const uint8_t *key, uint64_t keyLength, uint64_t minKey, const uint8_t *in,
                           const uint8_t *out, uint64_t length)
{
    if (!key || !in || !out || keyLength < minKey)
        return CKR_ARGUMENTS_BAD;
    if (length % kCipherBlock != 0)
        return CKR_DATA_LEN_RANGE;
    return CKR_OK;
}

CK_RV RunOnCardCipher(CTokenBase &token, const OnCardCipherProfile &profile, uint8_t keyId,
                      CK_MECHANISM_TYPE mechanism, const uint8_t *data, uint8_t *out, uint64_t length, bool encrypt)
{
    CK_MECHANISM_INFO row{};
    const uint64_t keyLength = OnCardCipherKeyLength(mechanism);
    if (keyLength == 0 || token.GetMechanismInfo(mechanism, &row) != CKR_OK)
        return CKR_MECHANISM_INVALID;
    const bool cbc = IsCbc(mechanism);
    const uint8_t ins = keyLength == kSsf33KeyLength ? kSsf33Ins : kScb2Ins;
    // The length counts the key as well. A length equal to the key length passes and means no data
    // at all.
    if (!data || length == 0 || length < keyLength || (length - keyLength) % kCipherBlock != 0)
        return CKR_ARGUMENTS_BAD;

    // The key number sits above two direction bits: key 3 gives 13 for encryption and 14 for
    // decryption. A key number above 63 would lose its top bits in the cast.
    const uint8_t p1 = static_cast<uint8_t>(keyId * 4u + (encrypt ? 1u : 2u));
    // The largest whole number of blocks that fits a command together with the key. With 16-byte
    // blocks and a 16-byte key this is 16 * 255 - 16 = 4064 bytes, or 254 blocks, so the block
    // count still fits one byte.
    const uint64_t piece = kCipherBlock * (kMaxCommandBody / kCipherBlock) - keyLength;
    const uint8_t *key = data;
    const uint8_t *input = data + keyLength;
    const uint64_t dataLength = length - keyLength;
    const uint64_t fullCommands = dataLength / piece;
    const uint64_t rest = dataLength - fullCommands * piece;

    SecureBuffer body(static_cast<size_t>(keyLength + piece));
    SecureBuffer answer(static_cast<size_t>(kAnswerBuffer));
    uint8_t previous[kCipherBlock] = {}; // last ciphertext block of the command before
    // Runs once more than there are full pieces. With a piece of 4064, 10000 bytes go as 4064,
    // 4064 and 1872. Exactly 4064 bytes give a full command and then a last one that carries only
    // the key.
    for (uint64_t i = 0; i <= fullCommands; ++i) {
        const bool last = i == fullCommands;
        const uint64_t size = last ? rest : piece;
        const uint8_t *part = input + i * piece;
        std::memcpy(body.data(), key, static_cast<size_t>(keyLength));
        if (size)
            std::memcpy(body.data() + keyLength, part, static_cast<size_t>(size));
        const bool chained = cbc && i > 0 && size > 0;
        // Mixing the previous ciphertext block into the first plaintext block continues the chain,
        // provided the card starts each command from a zero chaining value. The first command has
        // no predecessor and goes unchanged.
        if (chained && encrypt)
            XorBlock(body.data() + keyLength, previous);
        CApduCommand command(cbc ? kCbcCla : kEcbCla, ins, p1, size / kCipherBlock, keyLength + size, body.data(), 0);
        uint64_t answerLength = answer.size();
        const uint16_t sw =
            token.Transmit(&command, answer.data(), &answerLength, nullptr, 0, kSmPlain, profile.timeoutMs);
        command.Clear();
        if (TimedOut(profile, sw))
            return CKR_VENDOR_TOKEN_TIMEOUT;
        // The position of the failing command matters: before the last one, any failure is
        // reported as the key function not being permitted. In the last one only 0x9090 is. Data
        // that fit one command count as the last.
        if (sw != kSwSuccess) {
            if (!last || sw == 0x9090)
                return CKR_KEY_FUNCTION_NOT_PERMITTED;
            return CKR_GENERAL_ERROR;
        }
        // The answer buffer is reused, so a short answer would otherwise let bytes of the previous
        // command reach the output.
        if (answerLength != size)
            return CKR_GENERAL_ERROR;
        // The ciphertext block before this piece is read from the input itself. For CBC decryption
        // out must therefore not overlap data; JoinKeyAndCrypt ensures this by passing its own
        // copy.
        if (chained && !encrypt)
            XorBlock(answer.data(), part - kCipherBlock);
        if (size >= kCipherBlock)
            std::memcpy(previous, encrypt ? answer.data() + size - kCipherBlock : part + size - kCipherBlock,
                        kCipherBlock);
        // A null out still runs every command and drops the results. If a later command fails, the
        // earlier pieces have already been written.
        if (out && size)
            std::memcpy(out + i * piece, answer.data(), static_cast<size_t>(size));
    }
    return CKR_OK;
}

CK_RV JoinKeyAndCrypt(CTokenBase &token, CK_MECHANISM_TYPE mechanism, const uint8_t *key, uint64_t keyLength,
                      const uint8_t *in, uint8_t *out, uint64_t length, bool encrypt)
{
    const uint64_t joinedKey = OnCardCipherKeyLength(mechanism);
    if (joinedKey == 0)
        return CKR_MECHANISM_INVALID;
    // A null input is allowed here when the length is zero, unlike in CheckCipherArguments.
    if (!key || keyLength < joinedKey || (!in && length))
        return CKR_ARGUMENTS_BAD;
    // Keeps the sum of key and data length from wrapping, which would make the buffer too small
    // for the copies.
    if (length > UINT64_MAX / 2)
        return CKR_DATA_LEN_RANGE;
    CK_RV rv = CKR_OK;
    // Turns a failed allocation into a return code, also when it is thrown inside SymmetricCipher.
    // The joined copy is released on every way out.
    try {
        SecureBuffer joined(static_cast<size_t>(joinedKey + length));
        std::memcpy(joined.data(), key, static_cast<size_t>(joinedKey));
        if (length)
            std::memcpy(joined.data() + joinedKey, in, static_cast<size_t>(length));
        rv = token.SymmetricCipher(kCarriedKeyId, mechanism, joined.data(), out, joined.size(), encrypt);
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    }
    return rv;
}

// Types 1 to 16 pass the first check, but only 10 and 11 yield a record; the rest give
// CKR_MECHANISM_INVALID. The usage byte is set before the key length is checked, so it may have
// changed even when the call fails.
CK_RV MakeSymmetricKeyRecord(uint8_t keyType, const uint8_t *key, uint64_t keyLength, uint8_t *usage,
                             SecureBuffer *record)
{
    if (keyType == 0 || keyType > kMaxKeyType || !key || !usage || !record)
        return CKR_ARGUMENTS_BAD;
    uint64_t expected = 0;
    if (keyType == kSsf33KeyType) {
        *usage = kSsf33Usage;
        expected = kSsf33KeyLength;
    } else if (keyType == kScb2KeyType) {
        *usage = kScb2Usage;
        expected = kScb2KeyLength;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    if (keyLength != expected)
        return CKR_KEY_SIZE_RANGE;
    // Emptied first so that an earlier record is not carried over. Only the key is written here,
    // from offset 2, and the two bytes before it are left as resize provides them.
    record->resize(0);
    record->resize(static_cast<size_t>(keyLength + 2));
    std::memcpy(record->data() + 2, key, static_cast<size_t>(keyLength));
    return CKR_OK;
}
