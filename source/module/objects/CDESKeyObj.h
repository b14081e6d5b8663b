#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/des.h>

#include "objects/CDESKeyInterface.h"

// A single-DES key object, and a plain DES engine over 8-byte keys for the
// module's own uses (the slot's PIN cache). The key schedules are wiped when
// the object goes.
class CDESKeyObj : public CDESKeyInterface {
public:
    explicit CDESKeyObj(CK_SLOT_ID slotId = 0);
    ~CDESKeyObj() override;
    CK_RV InitDefaultAttributes() override;
    CDESKeyObj(const CDESKeyObj &) = delete;
    CDESKeyObj &operator=(const CDESKeyObj &) = delete;

    // 8 for the ECB and CBC mechanisms, 1 for the feedback modes, which
    // have no cipher here.
    CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size) override;

    bool SetKey(const uint8_t *key) override;
    size_t KeyLength() const override { return 8; }
    bool EncryptEcb(const uint8_t *in, size_t length, uint8_t *out) override;
    bool DecryptEcb(const uint8_t *in, size_t length, uint8_t *out) override;
    bool EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8]) override;
    bool DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8]) override;

private:
    bool Run(mbedtls_des_context *context, const uint8_t *in, size_t length, uint8_t *out);

    mbedtls_des_context encrypt_;
    mbedtls_des_context decrypt_;
    bool keyed_ = false;
};
