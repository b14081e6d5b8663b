/*
 * Checks an AES key and mechanism, builds an encryption and a decryption schedule from the key
 * value, and runs whole blocks through them. CryptInit sets keyed_, and the cipher methods return
 * false until it has succeeded. No padding is added or removed here, for CBC_PAD either.
 */
#include "objects/CAESKeyObj.h"

#include "objects/CP11ObjAttr.h"

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "AES Object")
{
    mbedtls_aes_init(&encrypt_);
    mbedtls_aes_init(&decrypt_);
}

CAESKeyObj::~CAESKeyObj()
{
    mbedtls_aes_free(&encrypt_);
    mbedtls_aes_free(&decrypt_);
}

CK_RV CAESKeyObj::CryptInit(const CK_MECHANISM *mechanism)
{
    const CP11ObjAttr *value = nullptr;
    // This comes first because mechanism and value are dereferenced below without another null
    // check.
    if (CK_RV rv = KeyValueFor(mechanism, &value); rv != CKR_OK)
        return rv;
    switch (mechanism->mechanism) {
    case CKM_AES_ECB:
        break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
        // CBC needs an IV of one block, hence exactly 16 bytes; ECB ignores the parameter.
        if (!mechanism->pParameter || mechanism->ulParameterLen != 16)
            return CKR_MECHANISM_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    const CK_ULONG length = value->GetValueLen();
    if (length != 16 && length != 24 && length != 32)
        return CKR_KEY_SIZE_RANGE;
    // The library counts the key in bits: 16, 24 and 32 bytes give 128, 192 and 256.
    const auto bits = static_cast<unsigned int>(length * 8);
    keyed_ = mbedtls_aes_setkey_enc(&encrypt_, value->GetValue(), bits) == 0 &&
             mbedtls_aes_setkey_dec(&decrypt_, value->GetValue(), bits) == 0;
    return keyed_ ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CAESKeyObj::GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size)
{
    if (!mechanism || !size)
        return CKR_ARGUMENTS_BAD;
    *size = 16;
    return CKR_OK;
}

bool CAESKeyObj::EncryptEcb(const uint8_t *in, size_t length, uint8_t *out)
{
    return Run(&encrypt_, MBEDTLS_AES_ENCRYPT, in, length, out);
}

bool CAESKeyObj::DecryptEcb(const uint8_t *in, size_t length, uint8_t *out)
{
    return Run(&decrypt_, MBEDTLS_AES_DECRYPT, in, length, out);
}

// The length must be a multiple of 16: 32 is accepted, 40 gives false before iv is touched.
bool CAESKeyObj::EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16])
{
    return keyed_ && length % 16 == 0 &&
           mbedtls_aes_crypt_cbc(&encrypt_, MBEDTLS_AES_ENCRYPT, length, iv, in, out) == 0;
}

bool CAESKeyObj::DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16])
{
    return keyed_ && length % 16 == 0 &&
           mbedtls_aes_crypt_cbc(&decrypt_, MBEDTLS_AES_DECRYPT, length, iv, in, out) == 0;
}

// The mode has to match the schedule in context, so the two ECB methods pass them as fixed pairs.
bool CAESKeyObj::Run(mbedtls_aes_context *context, int mode, const uint8_t *in, size_t length, uint8_t *out)
{
    if (!keyed_ || length % 16 != 0)
        return false;
    for (size_t offset = 0; offset < length; offset += 16)
        if (mbedtls_aes_crypt_ecb(context, mode, in + offset, out + offset) != 0)
            return false;
    return true;
}
