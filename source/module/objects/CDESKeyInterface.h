#pragma once

#include <cstddef>
#include <cstdint>

#include "objects/CSecretKeyObj.h"

// Single and triple DES: both schedules are built at CryptInit from the
// first KeyLength() bytes of CKA_VALUE, and the session runs the blocks
// through these operations.
class CDESKeyInterface : public CSecretKeyObj {
public:
    using CSecretKeyObj::CSecretKeyObj;

    // A value shorter than the key gives CKR_KEY_SIZE_RANGE; a CBC
    // mechanism needs its 8-byte IV (CKR_MECHANISM_PARAM_INVALID).
    CK_RV CryptInit(const CK_MECHANISM *mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size) override;

    // Builds both schedules from KeyLength() raw bytes.
    virtual bool SetKey(const uint8_t *key) = 0;
    virtual size_t KeyLength() const = 0;
    // Whole 8-byte blocks only; false for any other length or without a key.
    virtual bool EncryptEcb(const uint8_t *in, size_t length, uint8_t *out) = 0;
    virtual bool DecryptEcb(const uint8_t *in, size_t length, uint8_t *out) = 0;
    // CBC from iv, left at the last ciphertext block so that the next call
    // continues the chain.
    virtual bool EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8]) = 0;
    virtual bool DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8]) = 0;
};
