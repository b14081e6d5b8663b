// Making a token's store anew: creation with a parameter block, which
// formats the token, and re-initialisation, which keeps its files.
#include <cstring>

#include "core/ByteHelpers.h"
#include "core/ModuleConfig.h"
#include "ipc/CShareMemory.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "store/CBuddyStore.h"
#include "store/InitialUserCredential.h"
#include "store/StoreInitBlock.h"

using namespace store_index;

namespace {

constexpr uint32_t kCreatedFlags = 0x0088040C;
constexpr uint32_t kReinitialisedFlags = 0x00080000;

// The three areas share the slot's region of the shared segment with its
// region table, each behind its own header; an area holds under 64 KiB.
bool ZonesFitTheRegion(uint64_t publicSize, uint64_t privateSize)
{
    constexpr uint64_t kLargestZone = CShareMemory::kMaxAreaSize - 1;
    if (publicSize == 0 || privateSize == 0 || publicSize > kLargestZone || privateSize > kLargestZone)
        return false;
    constexpr uint64_t kFixed = CShareMemory::kRegionTableSize + 3 * CShareMemory::kHeaderSize + kIndexSize;
    return kFixed + publicSize + privateSize <= CShareMemory::kRegionSize;
}

} // namespace

CK_RV CBuddyStore::BuildHeader(const uint8_t *params, uint8_t *header)
{
    if (!params || !header || !driver_)
        return CKR_ARGUMENTS_BAD;
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header + kMagic, kMagicText, sizeof kMagicText);
    header[kVersion] = static_cast<uint8_t>(g_ModuleConfig.StoreVersion >> 8);
    header[kVersion + 1] = static_cast<uint8_t>(g_ModuleConfig.StoreVersion);
    std::memcpy(header + kCardCode, g_ModuleConfig.CardCode, 4);
    std::memset(header + kLabel, ' ', kLabelSize);
    if (const char *label = store_init::Label(params))
        std::memcpy(header + kLabel, label, strnlen(label, kLabelSize));
    std::memset(header + kModel, ' ', kModelSize);
    std::memcpy(header + kModel, g_ModuleConfig.TokenModel, strnlen(g_ModuleConfig.TokenModel, kModelSize));
    PutLe32(header + kMaxPinLen, g_ModuleConfig.UserPinMaxLen);
    PutLe32(header + kMinPinLen, g_ModuleConfig.UserPinMinLen);
    PutLe32(header + kPublicSize, static_cast<uint32_t>(store_init::U64(params, store_init::kPublicSize)));
    PutLe32(header + kPrivateSize, static_cast<uint32_t>(store_init::U64(params, store_init::kPrivateSize)));
    header[kPublicDirLength] = kPublicEntries;
    header[kPrivateDirLength] = kPrivateEntries;
    header[kRsaKeyFiles] = params[store_init::kRsaKeyFiles];
    header[kSm2KeyFiles] = params[store_init::kSm2KeyFiles];
    PutLe32(header + kLoginTimeout, static_cast<uint32_t>(store_init::U64(params, store_init::kLoginTimeout)));
    header[kHardwareVersion] = 1;
    header[kFirmwareVersion] = 1;
    uint8_t serial[8] = {};
    CK_RV rv = driver_->GetSerialNumber(serial);
    if (rv != CKR_OK)
        return rv;
    char hex[2 * sizeof serial + 1];
    uint32_t hexSize = sizeof hex;
    if (!BytesToHex(serial, sizeof serial, hex, &hexSize) || hexSize != kSerialSize)
        return CKR_ARGUMENTS_BAD;
    std::memcpy(header + kSerial, hex, kSerialSize);
    return CKR_OK;
}

CK_RV CBuddyStore::InitToken(StoreInitParams *params)
{
    if (!params)
        return CKR_ARGUMENTS_BAD;
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    const auto *given = reinterpret_cast<const uint8_t *>(params);
    if (store_init::Version(given) < store_init::kMinimumVersion)
        return CKR_ARGUMENTS_BAD;
    // The driver gets this copy: its changes stay out of the caller's block.
    uint8_t block[store_init::kBlockSize];
    std::memcpy(block, given, sizeof block);
    // Checked before anything reaches the token: a token formatted with
    // zones that no shared area can hold could be used by no process.
    // The sizes are those the header will hold (their low 32 bits).
    if (!ZonesFitTheRegion(static_cast<uint32_t>(store_init::U64(block, store_init::kPublicSize)),
                           static_cast<uint32_t>(store_init::U64(block, store_init::kPrivateSize))))
        return CKR_HOST_MEMORY;

    driver_->GetCosVersion(header_ + kCardCode);
    if (!store_init::CardCodeMatches(block[store_init::kCheckMode], header_ + kCardCode, g_ModuleConfig.CardCode))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = WaitSegmentsCleared();
    if (rv != CKR_OK)
        return rv;
    rv = BuildHeader(block, header_);
    if (rv != CKR_OK)
        return rv;
    PutLe32(header_ + kFlags, kCreatedFlags);
    rv = driver_->InitToken(reinterpret_cast<StoreInitParams *>(block), reinterpret_cast<StoreHeader *>(header_));
    if (rv != CKR_OK)
        return rv;

    const uint64_t sizes[3] = {kIndexSize, Le32(header_ + kPublicSize), Le32(header_ + kPrivateSize)};
    for (int zone = 0; zone < 3; ++zone) {
        areas_[zone].Close();
        if (sizes[zone] == 0 ||
            areas_[zone].Create(AreaName(slot_ ? slot_->GetSlotId() : 0, zone), sizes[zone]) != kServiceOk)
            return CKR_HOST_MEMORY;
        if (areas_[zone].Lock() != kServiceOk)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder holder(&areas_[zone]);
        std::memset(areas_[zone].GetData(), 0, areas_[zone].GetSize());
        if (zone == 0)
            std::memcpy(areas_[0].GetData(), header_, kHeaderSize);
        seen_[zone] = 0;
    }
    ResetCaches();
    AttachPublic(true);
    AttachPrivate();
    // The next reconciliation drops the objects of the old store.
    reloadPublic_ = reloadPrivate_ = true;
    return CKR_OK;
}

CK_RV CBuddyStore::ReInitToken(const uint8_t *soPin, CK_ULONG length, const char *label)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t newLabel[kLabelSize];
    std::memset(newLabel, ' ', sizeof newLabel);
    if (label)
        std::memcpy(newLabel, label, strnlen(label, kLabelSize));
    if (!IsInitialized())
        return CKR_TOKEN_NOT_RECOGNIZED;
    Rollback();
    SecureBytes credential;
    if (!GetInitialUserCredential(&credential))
        return CKR_FUNCTION_NOT_SUPPORTED;
    uint16_t statusWord = 0;
    CK_RV rv = driver_->VerifyPin(true, CKU_SO, soPin, length, &statusWord);
    if (rv != CKR_OK)
        return rv;
    uint8_t *image = IndexImage();
    if (!image)
        return CKR_TOKEN_NOT_RECOGNIZED;
    {
        if (areas_[0].Lock() != kServiceOk)
            return CKR_CANT_LOCK;
        ShareMemoryLockHolder holder(&areas_[0]);
        const uint16_t file = driver_->ZoneToFileId(0);
        rv = driver_->SelectFile(file);
        if (rv != CKR_OK)
            return rv;
        uint8_t fresh[kIndexSize] = {};
        std::memcpy(fresh, header_, kHeaderSize);
        PutLe32(fresh + kFlags, kReinitialisedFlags);
        std::memcpy(fresh + kLabel, newLabel, kLabelSize);
        rv = driver_->UpdateBinary(file, 0, fresh, sizeof fresh);
        if (rv != CKR_OK) {
            // The write may have reached the card with only its answer lost:
            // the index every process uses goes back, or, failing that, the
            // mark makes every process read the token's index again.
            if (driver_->UpdateBinary(file, 0, image, sizeof fresh) != CKR_OK)
                areas_[0].SetChangeCounter(GetCounter(0) | kCommitting);
            return rv;
        }
        // The token holds the new index: only now the shared copy follows.
        std::memcpy(header_, fresh, kHeaderSize);
        std::memcpy(image, fresh, sizeof fresh);
        BumpCounter(0);
    }
    for (int zone = 1; zone <= 2; ++zone) {
        if (!areas_[zone].IsOpen() || areas_[zone].Lock() != kServiceOk)
            continue;
        ShareMemoryLockHolder holder(&areas_[zone]);
        std::memset(areas_[zone].GetData(), 0, areas_[zone].GetSize());
        BumpCounter(zone);
    }
    // This process rebuilds its caches and objects from the emptied copies.
    for (int zone = 0; zone < 3; ++zone)
        ReloadZone(zone, true);
    reloadPublic_ = reloadPrivate_ = true;
    return driver_->InitUserPin(slot_ ? slot_->GetInitPinData() : nullptr, credential.data(), credential.size());
}
