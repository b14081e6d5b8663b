// PIN commands of both banking drivers. The token never sees a PIN in the
// clear: the PIN data are masked with a fresh challenge and encrypted with
// the token's own RSA key. A command the token wants confirmed answers 9001
// and waits for its key. Every buffer holding PIN data is a wiping one.
#include <algorithm>
#include <cstring>

#include <mbedtls/rsa.h>

#include "core/ModuleConfig.h"
#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/banking/RsaContext.h"
#include "drivers/dialog/DialogLanguage.h"
#include "drivers/StatusWords.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// EncryptPinBlock refuses a device key whose modulus has any other length, so each PIN cryptogram
// is exactly 128 bytes.
constexpr uint64_t kBlockLength = 128;
// 00 01, at least one FF, 00.
constexpr uint64_t kMaxPinData = kBlockLength - 3;
constexpr uint64_t kChallengeLength = 8;
constexpr uint8_t kUserPinRef = 0x11;
constexpr uint8_t kSoPinRef = 0x12;
constexpr uint8_t kPinRecordType = 0x0B;
constexpr uint64_t kRetryAnswer = 3;
constexpr uint64_t kContainerProbeAnswer = 300;
constexpr uint8_t kRsaPublicType = 0x2A;
// Used as an index into the model record's KeyIds, so that table needs at least nine entries.
constexpr int kMaxContainerIndex = 8;
// GetKeyContainerCount returns this in place of a count. A real count is at most 9, so the two
// cannot be confused.
constexpr CK_RV kContainerScanTimeout = 0x87;

// [length][PIN] of one PIN inside the change data, at *at.
void PutPin(SecureBuffer &data, size_t *at, const uint8_t *pin, uint64_t length)
{
    // An empty PIN still takes its length byte 00, and the copy is skipped because the pointer may
    // then be null. The caller sizes the buffer; nothing is checked here.
    data[(*at)++] = static_cast<uint8_t>(length);
    if (length)
        std::memcpy(data.data() + *at, pin, static_cast<size_t>(length));
    *at += static_cast<size_t>(length);
}

// As the shared rule, except that 63C2..63CF leave FINAL_TRY as it was.
CK_FLAGS PinFlagsAfter(CK_FLAGS flags, uint16_t sw)
{
    // For 63C3 the low digit is 3, so FINAL_TRY is taken from the old flags and every other bit
    // from the shared rule. 63C1 and 63C0 follow the shared rule entirely.
    const CK_FLAGS updated = UpdatePinFlags(flags, false, sw);
    if ((sw & 0xFFF0) == 0x63C0 && (sw & 0x0F) >= 2)
        return (updated & ~CKF_USER_PIN_FINAL_TRY) | (flags & CKF_USER_PIN_FINAL_TRY);
    return updated;
}

// Verification passes expiry as true and a PIN change passes false, so only a login can use the
// expiry scope. The last argument is CKR_PIN_INCORRECT here, where the other commands pass
// CKR_DEVICE_ERROR.
CK_RV PinResult(uint16_t sw, bool expiry)
{
    return StatusWordToRv(sw, DriverFamily::Banking, kScopePin | (expiry ? kScopePinExpiry : kScopeNone),
                          CKR_PIN_INCORRECT);
}

} // namespace

// The blob stays cached between PIN commands. InitToken clears it after a reset, which makes the
// next call read it again.
CK_RV CBankingToken::EnsureDeviceKey() { return deviceKeyBlob_.empty() ? ReadDeviceKey() : CKR_OK; }

// Works on the cached device key and does not fetch it, so callers must have run EnsureDeviceKey
// or ReadDeviceKey first.
CK_RV CBankingToken::EncryptPinBlock(const SecureBuffer &pinData, SecureBuffer *out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    // This bound also keeps the padding length below, 128 - 3 - length, from wrapping around.
    if (pinData.size() > kMaxPinData)
        return CKR_PIN_LEN_RANGE;
    RsaContext rsa;
    // mbedtls_rsa_public reads and writes as many bytes as the modulus has, so a longer key would
    // run past the 128-byte buffers.
    if (!ParseDeviceKey(rsa.get()) || mbedtls_rsa_get_len(rsa.get()) != kBlockLength)
        return CKR_ARGUMENTS_BAD;

    // The padding is constant, so without a new challenge for each call the same PIN would always
    // give the same cryptogram.
    CApduCommand command(0x00, 0x84, 0x00, 0x00, 0, nullptr, kChallengeLength);
    uint8_t challenge[kChallengeLength] = {};
    uint64_t got = sizeof challenge;
    const uint16_t sw = TransmitPlain(command, challenge, &got);
    if (sw == kSwTokenTimeout)
        return CKR_VENDOR_TOKEN_TIMEOUT;
    if (sw != kSwSuccess || got != kChallengeLength)
        return CKR_DEVICE_ERROR;

    // For 6 bytes of PIN data the block is 00 01, then 119 bytes of FF at 2 to 120, 00 at 121 and
    // the masked data at 122 to 127. The 8-byte mask repeats, so data byte 8 would meet challenge
    // byte 0 again.
    const size_t length = pinData.size();
    SecureBuffer block(kBlockLength);
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block.data() + 2, 0xFF, kBlockLength - 3 - length);
    block[kBlockLength - 1 - length] = 0x00;
    for (size_t i = 0; i < length; ++i)
        block[kBlockLength - length + i] = pinData[i] ^ challenge[i % kChallengeLength];
    // The challenge lies in a plain array, which does not wipe itself as a SecureBuffer does.
    SecureWipe(challenge, sizeof challenge);
    *out = SecureBuffer(kBlockLength);
    // On failure *out already holds a 128-byte buffer, so callers must go by the return code and
    // not by its size.
    if (mbedtls_rsa_public(rsa.get(), block.data(), out->data()) != 0)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CBankingToken::VerifyPin(bool, CK_USER_TYPE user, const uint8_t *pin, uint64_t length, uint16_t *statusWord)
{
    if (!pin && length)
        return CKR_ARGUMENTS_BAD;
    if (length > kMaxPinData)
        return CKR_PIN_LEN_RANGE;
    if (CK_RV rv = EnsureDeviceKey(); rv != CKR_OK)
        return rv;
    // The role is checked after the key is read, so an SO login on a token that fails that read
    // gets the read's error instead of this one.
    if (user != CKU_USER)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return VerifyUserPin(pin, length, statusWord);
}

// Expects VerifyPin's checks to have passed and the device key to be loaded. The token's word, or
// the one the confirmation delivers, decides the PIN flags, the result and whether the PIN is
// cached.
CK_RV CBankingToken::VerifyUserPin(const uint8_t *pin, uint64_t length, uint16_t *statusWord)
{
    const SecureBuffer data(pin, static_cast<size_t>(length));
    SecureBuffer cryptogram;
    if (CK_RV rv = EncryptPinBlock(data, &cryptogram); rv != CKR_OK)
        return rv;
    CApduCommand command(0x84, 0x20, kPinRecordType, kUserPinRef, cryptogram.size(), cryptogram.data(), 0);
    uint8_t known[2] = {};
    // The tries are taken out before the PIN is sent. NotePinVerified gets them back only with a
    // final word; a time-out or failed confirmation returns before that.
    const bool wasKnown = ForgetPinTries(known);
    uint16_t sw = TransmitPlain(command, nullptr, nullptr);
    if (statusWord)
        *statusWord = sw;
    if (sw == kSwTokenTimeout)
        return CKR_VENDOR_TOKEN_TIMEOUT;
    if (sw == kSwConfirmOnToken) {
        // The word from the confirmation replaces 9001. If the confirmation fails, the caller's
        // status word stays at 9001.
        if (CK_RV rv = PressConfirm("common sign", LanguageId(), &sw); rv != CKR_OK)
            return rv;
        if (statusWord)
            *statusWord = sw;
    }
    NotePinVerified(false, sw, wasKnown, known);
    tokenInfo_.flags = PinFlagsAfter(tokenInfo_.flags, sw);
    // The PIN is cached only once the token has accepted it.
    const CK_RV rv = PinResult(sw, true);
    if (rv == CKR_OK)
        KeepCachedPin(data.data(), data.size());
    return rv;
}

CK_RV CBankingToken::InitUserPin(const void *, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Old PIN, new PIN and two length bytes must fit 125 bytes: 62 and 61 just pass, 62 and 62 do not.
// Testing each length first keeps the sum from overflowing.
CK_RV CBankingToken::ChangePin(CK_USER_TYPE user, const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                               uint64_t newLength, uint16_t *statusWord)
{
    if ((!oldPin && oldLength) || (!newPin && newLength))
        return CKR_ARGUMENTS_BAD;
    // Each length travels in one byte, and both PINs share the block.
    if (oldLength > kMaxPinData || newLength > kMaxPinData || oldLength + newLength + 2 > kMaxPinData)
        return CKR_PIN_LEN_RANGE;
    if (CK_RV rv = EnsureDeviceKey(); rv != CKR_OK)
        return rv;
    if (user != CKU_USER)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return ChangeUserPin(oldPin, oldLength, newPin, newLength, statusWord);
}

CK_RV CBankingToken::ChangeUserPin(const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                                   uint64_t newLength, uint16_t *statusWord)
{
    // PINs of 6 and 8 digits give 16 bytes: 06, six digits, 08, eight digits. The offset moves
    // from 0 to 7 to 16.
    SecureBuffer data(static_cast<size_t>(oldLength + newLength + 2));
    size_t at = 0;
    PutPin(data, &at, oldPin, oldLength);
    PutPin(data, &at, newPin, newLength);
    SecureBuffer cryptogram;
    if (CK_RV rv = EncryptPinBlock(data, &cryptogram); rv != CKR_OK)
        return rv;
    CApduCommand command(0x84, 0x24, kPinRecordType, kUserPinRef, cryptogram.size(), cryptogram.data(), 0);
    uint8_t known[2] = {};
    ForgetPinTries(known);
    uint16_t sw = TransmitPlain(command, nullptr, nullptr);
    if (statusWord)
        *statusWord = sw;
    if (sw == kSwTokenTimeout)
        return CKR_VENDOR_TOKEN_TIMEOUT;
    if (sw == kSwConfirmOnToken) {
        const bool hid = IsHidTransport();
        const CK_RV rv = hid ? PressConfirm("common sign", LanguageId(), &sw)
                             : PressConfirm("change user pin", DetectLanguageId(), &sw);
        // The mass-storage driver goes on to the delivered word after a PIN
        // error on the token. A key status that could not be read comes
        // with 9000, which is no answer of the token.
        if (rv != CKR_OK && (hid || rv != CKR_PIN_INCORRECT))
            return rv;
        // Also reached after a PIN error on the mass-storage driver, so there the delivered word
        // sets the flags and the result.
        if (statusWord)
            *statusWord = sw;
    }
    tokenInfo_.flags = PinFlagsAfter(tokenInfo_.flags, sw);
    return PinResult(sw, false);
}

// *tries is written only on success, as the low four bits of the first answer byte: 1A would give
// 10. Any role other than CKU_SO asks about the user PIN.
CK_RV CBankingToken::GetPinRetriesLeft(CK_USER_TYPE user, uint64_t *tries)
{
    if (!tries)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = SelectFile(0x2001); rv != CKR_OK)
        return rv;
    const uint8_t data[2] = {user != CKU_SO ? kUserPinRef : kSoPinRef, kPinRecordType};
    CApduCommand command(0x80, 0xFC, 0x04, 0x00, sizeof data, data, 0);
    uint8_t answer[kRetryAnswer] = {};
    uint64_t length = sizeof answer;
    if (TransmitPlain(command, answer, &length) != kSwSuccess || length == 0)
        return CKR_GENERAL_ERROR;
    *tries = answer[0] & 0x0F;
    return CKR_OK;
}

// CKR_OK means only that the exchange took place; the token's verdict is in *statusWord. With a
// short answer the remaining bytes of out are left as they were.
CK_RV CBankingToken::ReadButtonStatus(uint8_t out[3], uint16_t *statusWord)
{
    CApduCommand command(0x80, 0x36, 0x00, 0x00, 0, nullptr, 3);
    uint8_t answer[3] = {};
    uint64_t length = sizeof answer;
    const uint16_t sw = ExchangeApduUnlocked(&command, answer, &length, nullptr, 0, kSmPlain, kCommandTimeoutMs);
    if (statusWord)
        *statusWord = sw;
    if (sw == kSwTransportFailure)
        return CKR_DEVICE_ERROR;
    if (out)
        std::memcpy(out, answer, static_cast<size_t>(std::min<uint64_t>(length, sizeof answer)));
    return CKR_OK;
}

CK_RV CBankingToken::GetButtonStatus(uint8_t out[3]) { return ReadButtonStatus(out, nullptr); }

// Callers refuse a key index greater than this value, so index 0 still passes when it is 0.
uint8_t CBankingToken::GetMaxKeyIndex(CK_MECHANISM_TYPE keyPairMechanism)
{
    // Without a slot or a store no key file is known.
    CStoreBase *store = owner_ ? owner_->GetStore() : nullptr;
    return store ? static_cast<uint8_t>(store->GetKeyFileCount(keyPairMechanism) & 0xFF) : 0;
}

// Probes from the highest index down and stops at the first key found: if index 3 answers, the
// count is 4, even if a lower one is empty. Neither 0 nor a time-out is cached, so the next call
// scans again.
uint8_t CBankingToken::GetKeyContainerCount()
{
    if (keyContainerCount_ != 0)
        return keyContainerCount_;
    const uint8_t *ids = ModelRecord().KeyIds;
    SecureBuffer answer(kContainerProbeAnswer);
    for (int index = kMaxContainerIndex; index >= 0; --index) {
        CApduCommand probe(0x80, 0xE6, kRsaPublicType, ids[index], 0, nullptr, 0);
        uint64_t length = answer.size();
        const uint16_t sw = TransmitPlain(probe, answer.data(), &length);
        if (sw == kSwSuccess) {
            keyContainerCount_ = static_cast<uint8_t>(index + 1);
            return keyContainerCount_;
        }
        if (sw == kSwTokenTimeout)
            return static_cast<uint8_t>(kContainerScanTimeout);
    }
    return 0;
}

CK_RV CBankingToken::PressConfirm(const char *title, uint64_t languageId, uint16_t *statusWord)
{
    return Dialog().PressConfirm(title, languageId, statusWord);
}

// The leading :: picks the free function; without it the method would call itself.
uint64_t CBankingToken::DetectLanguageId() { return ::DetectLanguageId(); }

// Index 0 gives 02 and index 7 gives 09. From 8 on it returns false and leaves *id unset.
bool CBankingToken::KeyIdOf(uint8_t keyIndex, uint8_t *id)
{
    static constexpr uint8_t kKeyIds[8] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    if (keyIndex >= sizeof kKeyIds)
        return false;
    *id = kKeyIds[keyIndex];
    return true;
}
