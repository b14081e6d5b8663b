/*
 * Declares the MD5 digest, whose 16-byte result is worked out in a context that lives as long as
 * the object.
 */
#pragma once

#include <mbedtls/md5.h>

#include "objects/CDigestObj.h"

class CMD5Obj : public CDigestObj {
public:
    CMD5Obj();
    ~CMD5Obj() override;

    void Init() override;
    void Update(const uint8_t *data, uint32_t length) override;
    void Final(uint8_t *out) override;
    uint32_t GetDigestLength() const override { return 16; }

private:
    mbedtls_md5_context context_;
};
