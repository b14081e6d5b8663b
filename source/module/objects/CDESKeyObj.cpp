/*
 * Runs single DES through mbed TLS, both as a key object and as a bare engine keyed directly with
 * SetKey. Encryption and decryption have their own schedules, and keyed_ keeps the cipher methods
 * from running before both exist.
 */
#include "objects/CDESKeyObj.h"

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId)
{
    SetTypeName("DES Object");
    mbedtls_des_init(&encrypt_);
    mbedtls_des_init(&decrypt_);
}

CDESKeyObj::~CDESKeyObj()
{
    // Both zeroise their schedules.
    mbedtls_des_free(&encrypt_);
    mbedtls_des_free(&decrypt_);
}

CK_RV CDESKeyObj::InitDefaultAttributes() { return AddSecretKeyTemplate(CKK_DES, true); }

CK_RV CDESKeyObj::GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size)
{
    if (!mechanism || !size)
        return CKR_ARGUMENTS_BAD;
    // Narrower than the inherited method, which answers 8 for whatever mechanism it is given: here
    // a mechanism outside the three listed is refused and *size stays unwritten.
    switch (mechanism->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
        *size = 8;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

bool CDESKeyObj::SetKey(const uint8_t *key)
{
    // Reads 8 bytes from key, with no length to check against. If either schedule fails, keyed_ is
    // false and the object counts as having no key.
    keyed_ = mbedtls_des_setkey_enc(&encrypt_, key) == 0 && mbedtls_des_setkey_dec(&decrypt_, key) == 0;
    return keyed_;
}

bool CDESKeyObj::EncryptEcb(const uint8_t *in, size_t length, uint8_t *out) { return Run(&encrypt_, in, length, out); }

bool CDESKeyObj::DecryptEcb(const uint8_t *in, size_t length, uint8_t *out) { return Run(&decrypt_, in, length, out); }

bool CDESKeyObj::EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8])
{
    return keyed_ && length % 8 == 0 && mbedtls_des_crypt_cbc(&encrypt_, MBEDTLS_DES_ENCRYPT, length, iv, in, out) == 0;
}

bool CDESKeyObj::DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8])
{
    return keyed_ && length % 8 == 0 && mbedtls_des_crypt_cbc(&decrypt_, MBEDTLS_DES_DECRYPT, length, iv, in, out) == 0;
}

// The direction lies in the schedule that context points to, so no mode is passed. A library error
// stops the loop, with the blocks before it already written to out.
bool CDESKeyObj::Run(mbedtls_des_context *context, const uint8_t *in, size_t length, uint8_t *out)
{
    if (!keyed_ || length % 8 != 0)
        return false;
    for (size_t offset = 0; offset < length; offset += 8)
        if (mbedtls_des_crypt_ecb(context, in + offset, out + offset) != 0)
            return false;
    return true;
}
