#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/des.h>

#include "objects/CSecretKeyObj.h"

// A single-DES key object, and a plain DES engine over 8-byte keys for the
// module's own uses (the slot's PIN cache). The key schedules are wiped when
// the object goes.
class CDESKeyObj : public CSecretKeyObj {
public:
    explicit CDESKeyObj(CK_SLOT_ID slotId = 0);
    ~CDESKeyObj() override;
    CK_RV InitDefaultAttributes() override;
    CDESKeyObj(const CDESKeyObj &) = delete;
    CDESKeyObj &operator=(const CDESKeyObj &) = delete;

    bool SetKey(const uint8_t key[8]);
    // Whole 8-byte blocks only; false for any other length or without a key.
    bool EncryptEcb(const uint8_t *in, size_t length, uint8_t *out);
    bool DecryptEcb(const uint8_t *in, size_t length, uint8_t *out);

private:
    bool Run(mbedtls_des_context *context, const uint8_t *in, size_t length, uint8_t *out);

    mbedtls_des_context encrypt_;
    mbedtls_des_context decrypt_;
    bool keyed_ = false;
};
