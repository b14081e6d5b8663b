#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/aes.h>

#include "objects/SecretKeyOfType.h"

// An AES key of 16, 24 or 32 bytes; both schedules are built at CryptInit
// and wiped when the object goes.
class CAESKeyObj : public SecretKeyOfType<CKK_AES, true> {
public:
    explicit CAESKeyObj(CK_SLOT_ID slotId = 0);
    ~CAESKeyObj() override;
    CAESKeyObj(const CAESKeyObj &) = delete;
    CAESKeyObj &operator=(const CAESKeyObj &) = delete;

    // ECB, or CBC and CBC_PAD with a 16-byte IV.
    CK_RV CryptInit(const CK_MECHANISM *mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size) override;

    // Whole 16-byte blocks; CBC leaves iv at the last ciphertext block.
    bool EncryptEcb(const uint8_t *in, size_t length, uint8_t *out);
    bool DecryptEcb(const uint8_t *in, size_t length, uint8_t *out);
    bool EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16]);
    bool DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16]);

private:
    bool Run(mbedtls_aes_context *context, int mode, const uint8_t *in, size_t length, uint8_t *out);

    mbedtls_aes_context encrypt_;
    mbedtls_aes_context decrypt_;
    bool keyed_ = false;
};
