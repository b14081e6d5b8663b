/*
 * Encrypts or decrypts a byte stream with RC4 through mbedTLS. CryptInit checks the key and sets
 * up the state, which each Crypt then advances, so data must be processed in stream order.
 */
#include "objects/CRC4KeyObj.h"

#include "objects/CP11ObjAttr.h"

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "RC4 Object") { mbedtls_arc4_init(&state_); }

CRC4KeyObj::~CRC4KeyObj() { mbedtls_arc4_free(&state_); }

CK_RV CRC4KeyObj::CryptInit(const CK_MECHANISM *mechanism)
{
    const CP11ObjAttr *value = nullptr;
    if (CK_RV rv = KeyValueFor(mechanism, &value); rv != CKR_OK)
        return rv;
    // The cipher takes 1 to 256 key bytes.
    if (value->GetValueLen() == 0 || value->GetValueLen() > 256)
        return CKR_KEY_SIZE_RANGE;
    mbedtls_arc4_setup(&state_, value->GetValue(), static_cast<unsigned int>(value->GetValueLen()));
    // Never cleared again: a later CryptInit that fails leaves the old stream running.
    keyed_ = true;
    NewCryptState();
    return CKR_OK;
}

CK_RV CRC4KeyObj::GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size)
{
    if (!mechanism || !size)
        return CKR_ARGUMENTS_BAD;
    *size = 1;
    return CKR_OK;
}

bool CRC4KeyObj::Crypt(const uint8_t *in, size_t length, uint8_t *out)
{
    return keyed_ && mbedtls_arc4_crypt(&state_, length, in, out) == 0;
}
