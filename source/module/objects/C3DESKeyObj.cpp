/*
 * Runs triple DES through mbed TLS with one key schedule for each direction. SetKey has to succeed
 * before a cipher method will work, as they check keyed_ and return false without it.
 */
#include "objects/C3DESKeyObj.h"

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId)
{
    SetTypeName("3DES Object");
    mbedtls_des3_init(&encrypt_);
    mbedtls_des3_init(&decrypt_);
}

C3DESKeyObj::~C3DESKeyObj()
{
    mbedtls_des3_free(&encrypt_);
    mbedtls_des3_free(&decrypt_);
}

CK_RV C3DESKeyObj::InitDefaultAttributes() { return AddSecretKeyTemplate(CKK_DES3, true); }

bool C3DESKeyObj::SetKey(const uint8_t *key)
{
    // The second schedule is built only after the first succeeded. A failure clears keyed_, so an
    // object that held a key before refuses to work too.
    keyed_ = mbedtls_des3_set3key_enc(&encrypt_, key) == 0 && mbedtls_des3_set3key_dec(&decrypt_, key) == 0;
    return keyed_;
}

bool C3DESKeyObj::EncryptEcb(const uint8_t *in, size_t length, uint8_t *out) { return Run(&encrypt_, in, length, out); }

bool C3DESKeyObj::DecryptEcb(const uint8_t *in, size_t length, uint8_t *out) { return Run(&decrypt_, in, length, out); }

bool C3DESKeyObj::EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8])
{
    // A length of 20 is refused (20 % 8 is 4), while 0 passes. The library updates iv in place.
    return keyed_ && length % 8 == 0 &&
           mbedtls_des3_crypt_cbc(&encrypt_, MBEDTLS_DES_ENCRYPT, length, iv, in, out) == 0;
}

bool C3DESKeyObj::DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8])
{
    return keyed_ && length % 8 == 0 &&
           mbedtls_des3_crypt_cbc(&decrypt_, MBEDTLS_DES_DECRYPT, length, iv, in, out) == 0;
}

bool C3DESKeyObj::Run(mbedtls_des3_context *context, const uint8_t *in, size_t length, uint8_t *out)
{
    if (!keyed_ || length % 8 != 0)
        return false;
    // ECB blocks are independent: a length of 24 runs offsets 0, 8 and 16.
    for (size_t offset = 0; offset < length; offset += 8)
        if (mbedtls_des3_crypt_ecb(context, in + offset, out + offset) != 0)
            return false;
    return true;
}
