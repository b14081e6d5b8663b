// Card initialisation of both banking drivers. The card keeps its file
// system: it resets its banking application with a new user PIN (84 3E,
// which the user may have to confirm on the token), and the driver writes
// a fresh index file with the store's header.
#include <cstring>

#include "core/ModuleConfig.h"
#include "core/SecureBuffer.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/StatusWords.h"
#include "store/StoreHeader.h"
#include "store/StoreInitParams.h"

namespace {

constexpr uint64_t kDefaultLayout = 0x20001;
constexpr size_t kImageLength = 474;
constexpr size_t kLabelAt = 10;
constexpr size_t kLabelLength = 32;
constexpr size_t kFlagsAt = 74;
constexpr uint32_t kIndexFlags = 0x0088040C;
constexpr uint16_t kIndexFile = 0xA001;
constexpr uint8_t kUserPinRef = 0x11;
constexpr size_t kNameLength = 16;
// Name, reference and length byte before the PIN, inside the 125 bytes a
// PIN block holds.
constexpr size_t kResetHeader = kNameLength + 2;
constexpr size_t kMaxResetPin = 125 - kResetHeader;

} // namespace

CK_RV CBankingToken::InitToken(StoreInitParams *params, StoreHeader *header)
{
    // The card's PINs are written anew.
    ForgetPinTries();
    if (!params || !header || !params->Label || !params->UserPin)
        return CKR_ARGUMENTS_BAD;
    if (std::strlen(params->UserPin) > kMaxResetPin)
        return CKR_PIN_LEN_RANGE;
    if (params->LayoutCode == 0)
        params->LayoutCode = kDefaultLayout;
    uint8_t image[kImageLength] = {};
    std::memcpy(image, header, sizeof(StoreHeader));

    const CK_RV reset = ResetApplication(params, false);
    // Whatever the reset did, the token's key is read again.
    deviceKeyBlob_.clear();
    if (reset != CKR_OK)
        return reset;
    // The selects only bring the card back to the application.
    SelectFile(0x3F00);
    const char *name = ModelRecord().ApplicationName;
    SelectApplication(reinterpret_cast<const uint8_t *>(name), kNameLength);
    if (CK_RV rv = ReadDeviceKey(); rv != CKR_OK)
        return rv;
    if (CK_RV rv = SelectFile(kIndexFile); rv != CKR_OK)
        return rv;

    const size_t labelLength = strnlen(params->Label, kLabelLength);
    std::memset(image + kLabelAt, ' ', kLabelLength);
    std::memcpy(image + kLabelAt, params->Label, labelLength);
    std::memcpy(header->Label, params->Label, labelLength);
    const uint32_t flags = kIndexFlags;
    std::memcpy(image + kFlagsAt, &flags, sizeof flags);
    return UpdateBinary(kIndexFile, 0, image, sizeof image);
}

CK_RV CBankingToken::ResetApplication(StoreInitParams *params, bool)
{
    if (!params || !params->UserPin)
        return CKR_ARGUMENTS_BAD;
    const size_t pinLength = std::strlen(params->UserPin);
    if (pinLength > kMaxResetPin)
        return CKR_PIN_LEN_RANGE;
    SecureBuffer block(kResetHeader + pinLength);
    std::memcpy(block.data(), ModelRecord().ApplicationName, kNameLength);
    block[kNameLength] = kUserPinRef;
    block[kNameLength + 1] = static_cast<uint8_t>(pinLength);
    std::memcpy(block.data() + kResetHeader, params->UserPin, pinLength);

    if (CK_RV rv = ReadDeviceKey(); rv != CKR_OK)
        return rv;
    SecureBuffer cryptogram;
    if (CK_RV rv = EncryptPinBlock(block, &cryptogram); rv != CKR_OK)
        return rv;
    CApduCommand command(0x84, 0x3E, 0x00, 0x00, cryptogram.size(), cryptogram.data(), 0);
    uint16_t sw = TransmitPlain(command, nullptr, nullptr);
    if (sw == kSwConfirmOnToken) {
        if (CK_RV rv = PressConfirm("common sign", LanguageId(), &sw); rv != CKR_OK)
            return rv;
        // Only the confirmed word decides now: 9000 or a device error.
        return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
    }
    return StatusWordToRv(sw, DriverFamily::Banking, kScopeCancel | kScopeTokenTimeout, CKR_DEVICE_ERROR);
}

CK_RV CBankingToken::Reserved79() { return CKR_DEVICE_ERROR; }
