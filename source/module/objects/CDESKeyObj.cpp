#include "objects/CDESKeyObj.h"

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId)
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

bool CDESKeyObj::SetKey(const uint8_t key[8])
{
    keyed_ = mbedtls_des_setkey_enc(&encrypt_, key) == 0 && mbedtls_des_setkey_dec(&decrypt_, key) == 0;
    return keyed_;
}

bool CDESKeyObj::EncryptEcb(const uint8_t *in, size_t length, uint8_t *out) { return Run(&encrypt_, in, length, out); }

bool CDESKeyObj::DecryptEcb(const uint8_t *in, size_t length, uint8_t *out) { return Run(&decrypt_, in, length, out); }

bool CDESKeyObj::Run(mbedtls_des_context *context, const uint8_t *in, size_t length, uint8_t *out)
{
    if (!keyed_ || length % 8 != 0)
        return false;
    for (size_t offset = 0; offset < length; offset += 8)
        if (mbedtls_des_crypt_ecb(context, in + offset, out + offset) != 0)
            return false;
    return true;
}
