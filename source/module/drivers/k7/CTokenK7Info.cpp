// Identity, versions, PIN state and mechanisms of the first token model,
// and the two maintenance commands of card initialisation.
#include <algorithm>
#include <cstring>

#include "core/ModuleConfig.h"
#include "drivers/ApduSerializer.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/StatusWords.h"

namespace {

// Asks the card for its identity, versions and PIN counters, and translates status words into
// PKCS#11 results. Retry bytes pass through FlagsFromTriesByte into tokenInfo_.flags, which
// GetPinInfo refreshes and also returns to its caller. The queries go out as plain commands, while
// the config word and the erase are MACed with the model's MAC key. EraseFileSystem can finish by
// calling WriteConfigWord.
constexpr uint8_t kMacKeyLength = 8;
// In ISO 7816, 0x6C reports a wrong expected length and the low byte gives the right one: 0x16 is
// 22, the same as kVersionLong.
constexpr uint16_t kSwWrongLength22 = 0x6C16;
constexpr uint64_t kVersionShort = 0x11;
constexpr uint64_t kVersionLong = 0x16;

// The PIN flags after a retry byte: maximum tries high nibble, tries left
// low nibble.
CK_FLAGS FlagsFromTriesByte(CK_FLAGS flags, uint8_t triesByte, bool so)
{
    const CK_FLAGS countLow = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    const uint8_t maximum = triesByte >> 4;
    const uint8_t left = triesByte & 0x0F;
    // Zero is tested first, so a byte of 0x00 counts as locked and not as a full counter.
    if (left == 0)
        return (flags & ~(countLow | finalTry)) | locked;
    // Full is tested before the final try: 0x11, one try of one, raises no warning. 0xAA clears
    // all three flags, 0xA1 sets the final try and 0xA3 sets count low.
    if (left == maximum)
        return flags & ~(countLow | finalTry | locked);
    if (left == 1)
        return flags | finalTry;
    return flags | countLow;
}

} // namespace

CK_RV CTokenK7::GetSerialNumber(uint8_t out[8])
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
    uint64_t length = 8;
    return TransmitPlain(command, out, &length) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenK7::ReadPinRetryByte(uint8_t pinKind, uint8_t *out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    // Any kind other than 0 selects the SO PIN.
    const uint8_t ref = pinKind == 0 ? g_K7ModelConfig.UserPinRef : g_K7ModelConfig.SoPinRef;
    CApduCommand command(0x80, 0xFC, 0x04, ref, 0, nullptr, 1);
    uint8_t answer[1] = {};
    uint64_t length = sizeof answer;
    if (TransmitPlain(command, answer, &length) != kSwSuccess || length != 1)
        return CKR_DEVICE_ERROR;
    *out = answer[0];
    return CKR_OK;
}

CK_RV CTokenK7::GetPinInfo(PinInfo *out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    uint8_t tries[2] = {};
    // The counters arrive as user first, then SO. On failure neither out nor the stored flags
    // change.
    if (CK_RV rv = CurrentPinTries(true, tries); rv != CKR_OK)
        return rv;
    const uint8_t user = tries[0], so = tries[1];
    // Each byte splits into two nibbles: 0xA9 means ten tries at most and nine left.
    out->UserMaxTries = user >> 4;
    out->UserTriesLeft = user & 0x0F;
    out->SoMaxTries = so >> 4;
    out->SoTriesLeft = so & 0x0F;
    // The second call starts from the result of the first. Each touches only its own role's bits,
    // so other token flags survive both.
    tokenInfo_.flags = FlagsFromTriesByte(tokenInfo_.flags, user, false);
    tokenInfo_.flags = FlagsFromTriesByte(tokenInfo_.flags, so, true);
    out->TokenFlags = tokenInfo_.flags;
    return CKR_OK;
}

CK_RV CTokenK7::GetMechanismList(CK_MECHANISM_TYPE *list, CK_ULONG *count)
{
    return ListMechanisms(list, count);
}

CK_RV CTokenK7::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    return FindMechanism(type, info);
}

CK_RV CTokenK7::GetModelName(char *out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    const char *name = productId_ == kProductIdK4 ? "KelvoK4" : productId_ == kProductId ? "KelvoK7" : nullptr;
    if (!name)
        return CKR_GENERAL_ERROR;
    // The name is copied without a terminating NUL, so the caller must supply one if it needs a
    // string.
    static_assert(sizeof "KelvoK7" - 1 == kModelNameLength);
    std::memcpy(out, name, kModelNameLength);
    return CKR_OK;
}

CK_RV CTokenK7::GetVersion(uint8_t out[2], const uint8_t *, uint64_t)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    uint8_t answer[kVersionLong] = {};
    uint64_t length = sizeof answer;
    CApduCommand command(0x80, 0xFC, 0x03, 0x00, 0, nullptr, kVersionShort);
    uint16_t sw = TransmitPlain(command, answer, &length);
    // Some cards answer the short request with this word; only then is the longer form sent. The
    // buffer has room for either answer.
    if (sw == kSwWrongLength22) {
        // The first exchange may have changed both the buffer and the length, so both are reset
        // before the retry.
        std::memset(answer, 0, sizeof answer);
        length = sizeof answer;
        command.Set(0x80, 0xFC, 0x03, 0x00, 0, nullptr, kVersionLong);
        sw = TransmitPlain(command, answer, &length);
    }
    if (sw != kSwSuccess)
        return sw;
    // A short answer leaves the zeros of the buffer, never stale bytes.
    out[0] = answer[7];
    out[1] = answer[8];
    return CKR_OK;
}

CK_RV CTokenK7::GetCosVersion(uint8_t out[4])
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    // Out is filled before the command, so after a failed exchange it holds FF bytes. A two-byte
    // answer of 01 02 gives 01 02 FF FF.
    std::memset(out, 0xFF, 4);
    uint8_t answer[4];
    std::memset(answer, 0xFF, sizeof answer);
    uint64_t length = sizeof answer;
    CApduCommand command(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 4);
    const uint16_t sw = TransmitPlain(command, answer, &length);
    if (sw == kSwSuccess) {
        std::memcpy(out, answer, static_cast<size_t>(std::min<uint64_t>(length, 4)));
        return CKR_OK;
    }
    return sw == kSwEncodingFailure ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

CK_RV CTokenK7::WriteConfigWord(const uint8_t word[4])
{
    if (!word)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x84, 0xEC, 0x02, 0x00, 4, word, 4);
    // InitToken calls this after the erase and before the MF receives the transport key, so the
    // MAC key is the one to use.
    const uint16_t sw =
        Transmit(&command, nullptr, nullptr, g_K7ModelConfig.MacKey, kMacKeyLength, kSmMac, kCommandTimeoutMs);
    if (sw == kSwSuccess)
        return CKR_OK;
    return sw == kSwEncodingFailure ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

CK_RV CTokenK7::EraseFileSystem(const void *, bool writeConfigWord)
{
    // Remembered tries are dropped before anything is sent, so they are gone even if the erase
    // then fails.
    ForgetPinTries();
    static const uint8_t kMf[] = {0x3F, 0x00};
    CApduCommand select(0x00, 0xA4, 0x00, 0x00, sizeof kMf, kMf, 0);
    // The result is ignored on purpose: an empty card may have no MF to select, and the erase must
    // still be tried.
    TransmitPlain(select, nullptr, nullptr);
    CApduCommand erase(0x84, 0xEE, 0x00, 0x00, sizeof kMf, kMf, 2);
    const uint16_t sw =
        Transmit(&erase, nullptr, nullptr, g_K7ModelConfig.MacKey, kMacKeyLength, kSmMac, kCommandTimeoutMs);
    // Only failures to build or deliver the command stop here.
    if (sw == kSwEncodingFailure)
        return CKR_ARGUMENTS_BAD;
    if (sw == kSwTransportFailure)
        return CKR_DEVICE_ERROR;
    // Any word from the card counts: an empty card is erased all the same.
    if (!writeConfigWord)
        return CKR_OK;
    static const uint8_t kCleared[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The result of this write becomes the result of the whole call, so an error can be returned
    // after the erase was already sent.
    return WriteConfigWord(kCleared);
}
