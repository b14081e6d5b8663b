/*
 * Runs the SCB2 and SSF33 block ciphers on the token, with the key bytes sent along on each call.
 * CryptInit checks the mechanism and has the subclass's CopyKey bring CKA_VALUE to the cipher's
 * key length in key_. Each encrypt or decrypt call then looks the token up again through
 * UsableToken and passes the data to the subclass's RunEcb or RunCbc, which pick the token
 * command. The Cipher record ties these steps together: its mechanisms steer CryptInit, its key
 * length UsableToken, and its algorithm number the token calls.
 */
#include "objects/CTokenCipherKeyObj.h"

#include "drivers/CTokenBase.h"
#include "objects/CP11ObjAttr.h"
#include "objects/ObjectSlotResolver.h"

namespace {

// The last two numbers are the algorithm passed to the token and the key length in bytes. The
// length must equal what the class's CopyKey produces, or UsableToken refuses every call.
constexpr CTokenCipherKeyObj::Cipher kScb2 = {CKM_SCB2_ECB, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, 11, 32};
constexpr CTokenCipherKeyObj::Cipher kSsf33 = {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, 10, 16};

} // namespace

CTokenCipherKeyObj::CTokenCipherKeyObj(CK_SLOT_ID slotId, const Cipher &cipher) : CSecretKeyObj(slotId), cipher_(cipher)
{
}

CK_RV CTokenCipherKeyObj::CryptInit(const CK_MECHANISM *mechanism)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    IObjectSlot *slot = FindObjectSlot(GetSlotId());
    CTokenBase *token = slot ? slot->GetToken() : nullptr;
    // Without a token set-up succeeds with nothing checked or copied; UsableToken reports a token
    // still missing once data arrives.
    if (!token)
        return CKR_OK;
    // The ECB mechanism stands for the whole cipher: the CBC modes are not asked about separately.
    if (!token->IsMechanismInHardware(cipher_.ecb))
        return CKR_MECHANISM_INVALID;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (type != cipher_.ecb && type != cipher_.cbc && type != cipher_.cbcPad)
        return CKR_MECHANISM_INVALID;
    // CBC needs an IV of one 16-byte block. Only its presence and size are checked here; the data
    // calls take the IV as an argument.
    if (type != cipher_.ecb && (!mechanism->pParameter || mechanism->ulParameterLen != 16))
        return CKR_MECHANISM_INVALID;
    const CP11ObjAttr *value = GetAttr(CKA_VALUE);
    if (!value)
        return CKR_TEMPLATE_INCOMPLETE;
    // Filled apart from key_, so a value that CopyKey refuses leaves the earlier key as it was.
    SecureBuffer key;
    if (CK_RV rv = CopyKey(value->GetValue(), value->GetValueLen(), &key); rv != CKR_OK)
        return rv;
    key_ = std::move(key);
    return CKR_OK;
}

CK_RV CTokenCipherKeyObj::GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size)
{
    if (!mechanism || !size)
        return CKR_ARGUMENTS_BAD;
    *size = 16;
    return CKR_OK;
}

CK_RV CTokenCipherKeyObj::UsableToken(CTokenBase **token) const
{
    IObjectSlot *slot = FindObjectSlot(GetSlotId());
    *token = slot ? slot->GetToken() : nullptr;
    if (!*token)
        return CKR_DEVICE_REMOVED;
    // Asked on each data call, not just at set-up, so a private key stops working once the user
    // logs out.
    if (IsPrivate() && !slot->IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    // Set-up ran without a token (or failed): there is no key to send.
    if (key_.size() != cipher_.keyLength)
        return CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

CK_RV CTokenCipherKeyObj::EncryptEcb(const uint8_t *in, size_t length, uint8_t *out)
{
    CTokenBase *token = nullptr;
    CK_RV rv = UsableToken(&token);
    return rv != CKR_OK ? rv : RunEcb(*token, in, length, out, true);
}

CK_RV CTokenCipherKeyObj::DecryptEcb(const uint8_t *in, size_t length, uint8_t *out)
{
    CTokenBase *token = nullptr;
    CK_RV rv = UsableToken(&token);
    return rv != CKR_OK ? rv : RunEcb(*token, in, length, out, false);
}

CK_RV CTokenCipherKeyObj::EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16])
{
    CTokenBase *token = nullptr;
    CK_RV rv = UsableToken(&token);
    return rv != CKR_OK ? rv : RunCbc(*token, in, length, out, iv, true);
}

CK_RV CTokenCipherKeyObj::DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16])
{
    CTokenBase *token = nullptr;
    CK_RV rv = UsableToken(&token);
    return rv != CKR_OK ? rv : RunCbc(*token, in, length, out, iv, false);
}

CSCB2KeyObj::CSCB2KeyObj(CK_SLOT_ID slotId) : CTokenCipherKeyObj(slotId, kScb2) { SetTypeName("SCB2 Obj"); }

CK_RV CSCB2KeyObj::InitDefaultAttributes() { return AddSecretKeyTemplate(CKK_SCB2, true); }

CK_RV CSCB2KeyObj::EncryptEcb(const uint8_t *in, size_t length, uint8_t *out)
{
    if (!FindObjectSlot(GetSlotId()) || !FindObjectSlot(GetSlotId())->GetToken())
        return CKR_DEVICE_REMOVED;
    // Checked after the token, so a missing token is reported ahead of a bad length. 32 bytes
    // pass; 0 and 20 do not.
    if (length == 0 || length % 16 != 0)
        return CKR_ARGUMENTS_BAD;
    return CTokenCipherKeyObj::EncryptEcb(in, length, out);
}

CK_RV CSCB2KeyObj::CopyKey(const uint8_t *value, CK_ULONG length, SecureBuffer *key) const
{
    // Both lengths end up in a 32-byte buffer, the size UsableToken demands; a 16-byte value is
    // copied into its first half.
    if (length != 16 && length != 32)
        return CKR_MECHANISM_PARAM_INVALID;
    *key = SecureBuffer(32);
    std::copy(value, value + length, key->data());
    return CKR_OK;
}

CK_RV CSCB2KeyObj::RunEcb(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, bool encrypt)
{
    return token.Scb2EcbCrypt(cipher_.algorithm, key_.data(), key_.size(), in, out, length, encrypt, true);
}

CK_RV CSCB2KeyObj::RunCbc(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16],
                          bool encrypt)
{
    if (encrypt)
        return token.Scb2CbcEncrypt(cipher_.algorithm, key_.data(), key_.size(), iv, in, out, length);
    return token.Scb2CbcDecrypt(cipher_.algorithm, key_.data(), key_.size(), iv, in, out, length);
}

CSSF33KeyObj::CSSF33KeyObj(CK_SLOT_ID slotId) : CTokenCipherKeyObj(slotId, kSsf33) { SetTypeName("SSF33 Obj"); }

CK_RV CSSF33KeyObj::InitDefaultAttributes() { return AddSecretKeyTemplate(CKK_SSF33, true); }

// Takes only the first 16 bytes of a longer value: a 24-byte CKA_VALUE is accepted and its last 8
// bytes play no part.
CK_RV CSSF33KeyObj::CopyKey(const uint8_t *value, CK_ULONG length, SecureBuffer *key) const
{
    // Shorter values than the key are refused, not read past their end.
    if (length < 16)
        return CKR_KEY_SIZE_RANGE;
    *key = SecureBuffer(value, 16);
    return CKR_OK;
}

CK_RV CSSF33KeyObj::RunEcb(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, bool encrypt)
{
    return token.Ssf33EcbCrypt(cipher_.algorithm, key_.data(), key_.size(), in, out, length, encrypt, true);
}

CK_RV CSSF33KeyObj::RunCbc(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16],
                           bool encrypt)
{
    // CBC has a token call for each direction, while ECB has one call that takes the direction as
    // a flag.
    if (encrypt)
        return token.Ssf33CbcEncrypt(cipher_.algorithm, key_.data(), key_.size(), iv, in, out, length);
    return token.Ssf33CbcDecrypt(cipher_.algorithm, key_.data(), key_.size(), iv, in, out, length);
}
