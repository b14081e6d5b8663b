/*
 * Logs a user or the security officer in to the token, repeats a user's PIN check from a kept
 * encrypted copy, and re-initialises the token. Login verifies the PIN with the driver, while
 * CompleteLogin takes the verification as done; both then update the PIN flags and end in
 * FinishLogin. That step notes the shared logout and PIN change counters, and ReverifyCachedPin
 * later refuses the kept PIN if the PIN change counter has moved. EncryptPin and DecryptPin share
 * one key, so a kept block must come from the same slot object's key.
 */
#include <cstring>

#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "objects/CDESKeyObj.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

namespace {

constexpr CK_ULONG kPinBlockLength = 16;
constexpr CK_FLAGS kUserPinBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// CKU_CONTEXT_SPECIFIC falls under the user's bits, as it is checked against the user's PIN.
CK_FLAGS PinBits(CK_USER_TYPE userType) { return userType == CKU_SO ? kSoPinBits : kUserPinBits; }

bool KnownUserType(CK_USER_TYPE userType)
{
    return userType == CKU_SO || userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC;
}

} // namespace

void CSlot::UpdatePinFlags(CK_USER_TYPE userType, bool verified, CK_FLAGS driverFlags)
{
    CK_TOKEN_INFO info{};
    if (store_->GetTokenInfo(&info) != CKR_OK)
        info = CK_TOKEN_INFO{};
    const CK_FLAGS bits = PinBits(userType);
    // Success clears the three bits of this PIN only, so a user login leaves a locked officer PIN
    // marked as locked. Failure adds the driver's bits and clears none.
    const CK_FLAGS flags = verified ? info.flags & ~bits : info.flags | driverFlags;
    // A failed write is not reported: the login's own result counts.
    if (flags != info.flags)
        store_->SetTokenFlags(static_cast<uint32_t>(flags));
}

CK_RV CSlot::FinishLogin(CK_USER_TYPE userType)
{
    // The card is verified as of now.
    cardLogoutsSeen_ = SharedCount(SlotCounter::CardLogouts);
    pinChangesSeen_ = SharedCount(SlotCounter::PinChanges);
    if (userType == CKU_SO) {
        loginState_ = kLoginSecurityOfficer;
        Touch();
        return CKR_OK;
    }
    if (userType == CKU_USER) {
        loginState_ = kLoginUser;
        Touch();
    }
    // A context-specific login gets here too: it loads the private objects but leaves loginState_
    // as it was.
    return store_->LoadPrivateObjects(false);
}

CK_RV CSlot::Login(CK_USER_TYPE userType, const uint8_t *pin, CK_ULONG length)
{
    if (!store_ || !driver_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!KnownUserType(userType))
        return CKR_ARGUMENTS_BAD;
    if (!pin)
        return CKR_ARGUMENTS_BAD;
    CK_TOKEN_INFO info{};
    // Without token info the maximum length is 0, so a nonempty PIN is refused below before it can
    // cost a try.
    if (store_->GetTokenInfo(&info) != CKR_OK)
        info = CK_TOKEN_INFO{};
    if (length > info.ulMaxPinLen || length < info.ulMinPinLen)
        return CKR_PIN_LEN_RANGE;
    uint16_t statusWord = 0;
    const CK_USER_TYPE tokenUser = userType == CKU_SO ? CKU_SO : CKU_USER;
    CK_RV rv = driver_->VerifyPin(true, tokenUser, pin, length, &statusWord);
    // This comes before the error return because a wrong PIN must also update the flags.
    UpdatePinFlags(userType, rv == CKR_OK, driver_->GetPinFlags());
    if (rv != CKR_OK)
        return rv;
    return FinishLogin(userType);
}

CK_RV CSlot::CompleteLogin(CK_USER_TYPE userType)
{
    if (!store_ || !driver_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!KnownUserType(userType))
        return CKR_ARGUMENTS_BAD;
    UpdatePinFlags(userType, true, 0);
    return FinishLogin(userType);
}

CK_RV CSlot::EncryptPin(const uint8_t *block, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    // The block cipher runs without padding, so the PIN must already fill a 16-byte block, which
    // is two DES blocks.
    if (length != kPinBlockLength)
        return CKR_PIN_LEN_RANGE;
    if (!block || !out || !outLength)
        return CKR_ARGUMENTS_BAD;
    CDESKeyObj des;
    if (!des.SetKey(pinCacheKey_.data()) || !des.EncryptEcb(block, length, out))
        return CKR_GENERAL_ERROR;
    *outLength = kPinBlockLength;
    return CKR_OK;
}

CK_RV CSlot::DecryptPin(const uint8_t *block, CK_ULONG length, uint8_t *out)
{
    if (length != kPinBlockLength)
        return CKR_PIN_LEN_RANGE;
    CDESKeyObj des;
    if (!des.SetKey(pinCacheKey_.data()) || !des.DecryptEcb(block, length, out))
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

void CSlot::StoreEncryptedPin(const uint8_t *data, CK_ULONG length)
{
    if (!data)
        return;
    // The length is not judged here but on use: ReverifyCachedPin refuses a kept PIN that is not
    // 16 bytes.
    keptPin_.Assign(data, length);
}

CK_RV CSlot::ReverifyCachedPin()
{
    // Only for the login that kept it: an operation begun before a logout or
    // an expired login must ask the user again.
    if (!IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    // An empty PIN would cost a try on the token.
    if (keptPin_.size() != kPinBlockLength || SharedCount(SlotCounter::PinChanges) != pinChangesSeen_)
        return CKR_PIN_INCORRECT;
    SecureBuffer pin(kPinBlockLength);
    CK_RV rv = DecryptPin(keptPin_.data(), keptPin_.size(), pin.data());
    if (rv != CKR_OK)
        return rv;
    // Zero bytes pad the PIN: six digits followed by ten zeros give 6, and a PIN that fills the
    // block has no terminator and gives 16.
    const size_t length = strnlen(reinterpret_cast<const char *>(pin.data()), kPinBlockLength);
    if (length == 0)
        return CKR_PIN_INCORRECT;
    uint16_t statusWord = 0;
    return driver_->VerifyPin(false, CKU_USER, pin.data(), length, &statusWord);
}

void CSlot::ClearCachedPin() { keptPin_.clear(); }

CK_RV CSlot::InitToken(const uint8_t *soPin, CK_ULONG length, const uint8_t label[32])
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    // Open sessions block the call, since their objects and login state are discarded below.
    if (QXCSP11Env::Instance()->GetSessionManager()->CountSessions(slotId_) > 0)
        return CKR_SESSION_EXISTS;
    if (!store_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    // 32 blank-padded bytes; some callers pass a shorter string with its
    // terminating zero, which ends the label.
    char name[33] = {};
    std::memcpy(name, label, strnlen(reinterpret_cast<const char *>(label), 32));
    CK_RV rv = store_->ReInitToken(soPin, length, name);
    // The officer's PIN was verified for the re-initialisation, which keeps
    // no login: the card must not stay verified after it.
    (void)driver_->EndCardLogin();
    // After a failed re-initialisation the slot keeps its objects, login state and kept PIN,
    // though the card login has ended.
    if (rv != CKR_OK)
        return rv;
    objects_.clear();
    loginState_ = kLoginPublic;
    ClearCachedPin();
    Touch();
    busy_ = false;
    return CKR_OK;
}
