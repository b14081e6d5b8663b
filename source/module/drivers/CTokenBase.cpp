/*
 * Holds what the token drivers share: the device lock, the cached PIN, the mechanism table, the
 * kept PIN retry bytes and default answers for optional operations. The card is reached only
 * through virtual operations such as Transmit, SelectFile and ReadPinRetryByte, which the concrete
 * driver supplies. A driver opens the lock before the first transaction. Around a verify it calls
 * ForgetPinTries first and passes the result to NotePinVerified afterwards.
 */
#include "drivers/CTokenBase.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <utility>

#include "core/ModuleConfig.h"
#include "drivers/StatusWords.h"

namespace {

constexpr uint32_t kDeviceInfoTimeoutMs = 10000;
constexpr uint16_t kMasterFileId = 0x3F00;

uint32_t ReadBigEndian32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace

// The cached PIN gets its 16 bytes here; KeepCachedPin copies into them without resizing and
// GetCachedPin copies them all out, so the size has to stay.
CTokenBase::CTokenBase(CSlot *owner, std::string location, bool /*firstProcess*/)
    : owner_(owner), cachedPin_(kCachedPinLength), location_(std::move(location))
{
}

CTokenBase::~CTokenBase()
{
    WipeCachedPin();
    // The machine-wide semaphore stays until the device leaves (DestroyLock).
    deviceMutex_.Detach();
}

uint32_t CTokenBase::GetTokenType() { return 0; }

uint32_t CTokenBase::DestroyLock() { return deviceMutex_.Destroy(); }

CK_RV CTokenBase::BeginTransaction()
{
    if (deviceMutex_.Lock() != kServiceOk)
        return CKR_CANT_LOCK;
    // The hook runs only once the mutex is held, and EndTransaction calls its counterpart before
    // unlocking, so both work under the lock.
    OnBeginTransaction(deviceHandle_);
    return CKR_OK;
}

CK_RV CTokenBase::EndTransaction()
{
    OnEndTransaction(deviceHandle_);
    return deviceMutex_.Unlock() == kServiceOk ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CTokenBase::GetCachedPin(uint8_t out[16])
{
    std::copy(cachedPin_.begin(), cachedPin_.end(), out);
    return CKR_OK;
}

CK_RV CTokenBase::KeyPairHook(uint8_t, uint64_t) { return CKR_OK; }

CK_FLAGS CTokenBase::GetPinFlags() { return tokenInfo_.flags; }

CK_RV CTokenBase::CheckStoreKind(uint32_t) { return CKR_OK; }

CK_RV CTokenBase::SendRawApdu(const uint8_t *, uint64_t, uint8_t *, uint64_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CTokenBase::ApplicationAnswers()
{
    return SelectApplication(reinterpret_cast<const uint8_t *>(g_K7ModelConfig.ApplicationName),
                             sizeof g_K7ModelConfig.ApplicationName) == CKR_OK;
}

CK_RV CTokenBase::GetDeviceInfo(DeviceInfo *info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    // The probe really selects the application, so this call changes what is selected on the card.
    info->ApplicationKind = ApplicationAnswers() ? kApplicationPresent : kApplicationAbsent;

    uint64_t atrLength = sizeof info->Atr;
    info->AtrLength = atrLength;
    CK_RV rv = GetAtr(info->Atr, &atrLength);
    // Stored before the result is tested, so the length GetAtr left is visible after a failure
    // too.
    info->AtrLength = atrLength;
    if (rv != CKR_OK)
        return rv;
    if ((rv = GetSerialNumber(info->SerialNumber)) != CKR_OK)
        return rv;
    info->SerialLength = sizeof info->SerialNumber;
    uint8_t version[2] = {info->Version[0], info->Version[1]};
    // The length is capped at the array's size, so GetVersion is not told of more ATR bytes than
    // the array holds.
    rv = GetVersion(version, info->Atr, std::min<uint64_t>(atrLength, sizeof info->Atr));
    std::copy(version, version + 2, info->Version);
    if (rv != CKR_OK)
        return rv;

    // These values stay when the command fails or answers with another length; the function still
    // returns CKR_OK, as this information is optional.
    info->InfoByte = 0xFF;
    info->InfoWord = 0xFFFFFFFF;
    CApduCommand command(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 0);
    uint8_t answer[5] = {};
    uint64_t answerLength = sizeof answer;
    const uint16_t sw = Transmit(&command, answer, &answerLength, nullptr, 0, 0, kDeviceInfoTimeoutMs);
    // Five bytes are the info byte and a big-endian word: 01 00 00 02 00 gives 1 and 512. Four
    // bytes are the word alone, and InfoByte stays 0xFF.
    if (sw == kSwSuccess && answerLength == 5) {
        info->InfoByte = answer[0];
        info->InfoWord = ReadBigEndian32(answer + 1);
    } else if (sw == kSwSuccess && answerLength == 4) {
        info->InfoWord = ReadBigEndian32(answer);
    }
    return CKR_OK;
}

CK_RV CTokenBase::EraseToken(const uint8_t *credential, uint64_t length)
{
    DeviceInfo info{};
    if (CK_RV rv = GetDeviceInfo(&info); rv != CKR_OK)
        return rv;
    // Without the application there is nothing to erase, so this counts as success and no erase is
    // sent.
    if (info.ApplicationKind == kApplicationAbsent)
        return CKR_OK;
    const SecureBuffer digest = MakeDigest16(credential, length);
    return EraseCard(digest.empty() ? nullptr : digest.data(), digest.size());
}

CK_RV CTokenBase::GetPinRetriesLeft(CK_USER_TYPE, uint64_t *tries)
{
    if (tries)
        *tries = 0;
    return CKR_OK;
}

CK_RV CTokenBase::GetButtonStatus(uint8_t *) { return CKR_OK; }

void CTokenBase::OnBeginTransaction(uint64_t) {}

void CTokenBase::OnEndTransaction(uint64_t) {}

bool CTokenBase::IsMechanismInHardware(CK_MECHANISM_TYPE type) const
{
    auto it = mechanisms_.find(type);
    return it != mechanisms_.end() && (it->second.flags & CKF_HW) != 0;
}

SecureBuffer CTokenBase::MakeDigest16(const uint8_t *data, uint64_t length)
{
    SecureBuffer digest;
    if (!data)
        return digest;
    digest.resize(16);
    mbedtls_md5_ret(data, static_cast<size_t>(length), digest.data());
    for (uint8_t &b : digest) {
        if (b == 0xFF)
            b = 0xFE;
    }
    return digest;
}

CK_RV CTokenBase::EndCardLogin()
{
    // What the verify sent opens nothing any more.
    WipeCachedPin();
    const CK_RV left = SelectFile(kMasterFileId);
    // Tried even when the select failed, so that the application is entered again if possible; the
    // earlier error still takes precedence in the result.
    const bool entered = ApplicationAnswers();
    return left != CKR_OK ? left : entered ? CKR_OK : CKR_DEVICE_ERROR;
}

bool CTokenBase::OpenDeviceLock() { return deviceMutex_.OpenOrCreate(location_) == kServiceOk; }

void CTokenBase::KeepCachedPin(const uint8_t *data, uint64_t length)
{
    if (!data)
        return;
    std::copy(data, data + std::min<uint64_t>(length, kCachedPinLength), cachedPin_.begin());
}

void CTokenBase::WipeCachedPin() { cachedPin_.Wipe(); }

void CTokenBase::MarkDisconnected()
{
    deviceHandle_ = kNoDevice;
    WipeCachedPin();
}

void CTokenBase::AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags)
{
    // emplace keeps the first row of a type, so the order in which a driver adds its rows decides
    // which one counts.
    mechanisms_.emplace(type, CK_MECHANISM_INFO{minKeySize, maxKeySize, flags});
}

CK_RV CTokenBase::ListMechanisms(CK_MECHANISM_TYPE *list, CK_ULONG *count) const
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG number = mechanisms_.size();
    if (!list) {
        *count = number;
        return CKR_OK;
    }
    // With five mechanisms and room for three, *count becomes 5 and the list stays untouched, so
    // the caller can retry with enough room.
    if (*count < number) {
        *count = number;
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = number;
    for (const auto &[type, info] : mechanisms_)
        *list++ = type;
    return CKR_OK;
}

CK_RV CTokenBase::FindMechanism(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) const
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    auto it = mechanisms_.find(type);
    if (it == mechanisms_.end())
        return CKR_MECHANISM_INVALID;
    *info = it->second;
    return CKR_OK;
}

CK_RV CTokenBase::CurrentPinTries(bool withSo, uint8_t tries[2])
{
    if (pinTriesKeeper_ && pinTriesKeeper_->Recall(location_, tries))
        return CKR_OK;
    // Read into a local first, so a failure on the second byte leaves both the caller's array and
    // the keeper unchanged.
    uint8_t read[2] = {0, 0};
    if (CK_RV rv = ReadPinRetryByte(0, &read[0]); rv != CKR_OK)
        return rv;
    if (withSo)
        if (CK_RV rv = ReadPinRetryByte(1, &read[1]); rv != CKR_OK)
            return rv;
    if (pinTriesKeeper_)
        pinTriesKeeper_->Keep(location_, read);
    tries[0] = read[0];
    tries[1] = read[1];
    return CKR_OK;
}

bool CTokenBase::ForgetPinTries(uint8_t known[2])
{
    if (!pinTriesKeeper_)
        return false;
    const bool wasKnown = pinTriesKeeper_->Recall(location_, known);
    // Keeping a null pointer is how the bytes are dropped; it has to follow Recall, which hands
    // the old ones to the caller.
    if (wasKnown)
        pinTriesKeeper_->Keep(location_, nullptr);
    return wasKnown;
}

void CTokenBase::NotePinVerified(bool so, uint16_t sw, bool wasKnown, const uint8_t known[2])
{
    if (!pinTriesKeeper_ || !wasKnown || sw != kSwSuccess)
        return;
    uint8_t tries[2] = {known[0], known[1]};
    uint8_t &pin = tries[so ? 1 : 0];
    // The high half of the byte is the full number of tries and the low half what is left, so 0x63
    // becomes 0x66. The other PIN's byte is kept as it was.
    pin = static_cast<uint8_t>((pin & 0xF0) | (pin >> 4));
    pinTriesKeeper_->Keep(location_, tries);
}
