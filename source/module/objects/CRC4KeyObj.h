#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/arc4.h>

#include "objects/SecretKeyOfType.h"

// An RC4 key: CryptInit restarts the stream from the whole CKA_VALUE, and
// the stream carries over from one Crypt to the next.
class CRC4KeyObj : public SecretKeyOfType<CKK_RC4, true> {
public:
    explicit CRC4KeyObj(CK_SLOT_ID slotId = 0);
    ~CRC4KeyObj() override;
    CRC4KeyObj(const CRC4KeyObj &) = delete;
    CRC4KeyObj &operator=(const CRC4KeyObj &) = delete;

    CK_RV CryptInit(const CK_MECHANISM *mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size) override;
    // The same in both directions; false without a key.
    bool Crypt(const uint8_t *in, size_t length, uint8_t *out);

private:
    mbedtls_arc4_context state_;
    bool keyed_ = false;
};
