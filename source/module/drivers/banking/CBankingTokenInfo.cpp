// Identity, versions, PIN-retry state and mechanisms of both banking
// drivers. Answers go straight into the caller's bytes: a short answer
// leaves what the caller put there.
#include <cstring>

#include "drivers/banking/CBankingToken.h"
#include "drivers/StatusWords.h"

namespace {

// PIN references by kind: user, security officer.
constexpr uint8_t kPinRefs[2] = {0x11, 0x12};
constexpr uint8_t kPinRecordType = 0x0B;

CK_RV PlainResult(uint16_t sw)
{
    if (sw == kSwSuccess)
        return CKR_OK;
    return sw == kSwTokenTimeout ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_DEVICE_ERROR;
}

// The PIN flags after a retry byte: maximum tries high nibble, tries left
// low nibble. The comparison with the maximum comes before the test for a
// last try, and a locked PIN stays locked until its tries are full again.
CK_FLAGS FlagsFromTries(CK_FLAGS flags, uint8_t maximum, uint8_t left, bool so)
{
    const CK_FLAGS countLow = so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
    const CK_FLAGS finalTry = so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
    const CK_FLAGS locked = so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
    if (left == 0)
        return (flags & ~(countLow | finalTry)) | locked;
    if (left == maximum)
        return flags & ~(countLow | finalTry | locked);
    if (left == 1)
        return flags | finalTry;
    return flags | countLow;
}

} // namespace

CK_RV CBankingToken::GetSerialNumber(uint8_t out[8])
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
    uint64_t length = 8;
    return PlainResult(TransmitPlain(command, out, &length));
}

CK_RV CBankingToken::GetCosVersion(uint8_t out[4])
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    std::memset(out, 0xFF, 4);
    CApduCommand command(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 4);
    uint64_t length = 4;
    const uint16_t sw = TransmitPlain(command, out, &length);
    return sw == kSwEncodingFailure ? CKR_ARGUMENTS_BAD : PlainResult(sw);
}

CK_RV CBankingToken::ReadPinRetryByte(uint8_t pinKind, uint8_t *out)
{
    if (!out || pinKind >= sizeof kPinRefs)
        return CKR_ARGUMENTS_BAD;
    const uint8_t data[2] = {kPinRefs[pinKind], kPinRecordType};
    CApduCommand command(0x80, 0xFC, 0x04, 0x00, sizeof data, data, 1);
    uint64_t length = 1;
    return PlainResult(TransmitPlain(command, out, &length));
}

CK_RV CBankingToken::GetPinInfo(PinInfo *out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    // The security-officer PIN is not usable on this token: its tries
    // count as 0 and it reads as locked.
    uint8_t tries[2] = {};
    if (CK_RV rv = CurrentPinTries(false, tries); rv != CKR_OK)
        return rv;
    const uint8_t user = tries[0];
    out->SoMaxTries = 0;
    out->SoTriesLeft = 0;
    out->UserMaxTries = user >> 4;
    out->UserTriesLeft = user & 0x0F;
    tokenInfo_.flags = FlagsFromTries(tokenInfo_.flags, out->UserMaxTries, out->UserTriesLeft, false);
    tokenInfo_.flags = FlagsFromTries(tokenInfo_.flags, 0, 0, true);
    out->TokenFlags = tokenInfo_.flags;
    return CKR_OK;
}

CK_RV CBankingToken::GetMechanismList(CK_MECHANISM_TYPE *list, CK_ULONG *count)
{
    return ListMechanisms(list, count);
}

CK_RV CBankingToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    return FindMechanism(type, info);
}

CK_RV CBankingToken::GetModelName(char *out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    static_assert(sizeof "TravionT9" - 1 == kModelNameLength);
    std::memcpy(out, "TravionT9", kModelNameLength);
    return CKR_OK;
}

CK_RV CBankingToken::GetVersion(uint8_t *, const uint8_t *, uint64_t) { return CKR_OK; }
