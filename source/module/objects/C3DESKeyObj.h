#pragma once

#include <mbedtls/des.h>

#include "objects/CDESKeyInterface.h"

// A three-key triple-DES (EDE) key; also the engine of an unwrapped key's
// import. The schedules are wiped when the object goes.
class C3DESKeyObj : public CDESKeyInterface {
public:
    explicit C3DESKeyObj(CK_SLOT_ID slotId = 0);
    ~C3DESKeyObj() override;
    C3DESKeyObj(const C3DESKeyObj &) = delete;
    C3DESKeyObj &operator=(const C3DESKeyObj &) = delete;
    CK_RV InitDefaultAttributes() override;

    bool SetKey(const uint8_t *key) override;
    size_t KeyLength() const override { return 24; }
    bool EncryptEcb(const uint8_t *in, size_t length, uint8_t *out) override;
    bool DecryptEcb(const uint8_t *in, size_t length, uint8_t *out) override;
    bool EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8]) override;
    bool DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8]) override;

private:
    bool Run(mbedtls_des3_context *context, const uint8_t *in, size_t length, uint8_t *out);

    mbedtls_des3_context encrypt_;
    mbedtls_des3_context decrypt_;
    bool keyed_ = false;
};
