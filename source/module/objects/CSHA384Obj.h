/*
 * Declares a streaming SHA-384 digest; its context is the SHA-512 type, but the result is 48
 * bytes.
 */
#pragma once

#include <mbedtls/sha512.h>

#include "objects/CDigestObj.h"

class CSHA384Obj : public CDigestObj {
public:
    CSHA384Obj();
    ~CSHA384Obj() override;

    void Init() override;
    void Update(const uint8_t *data, uint32_t length) override;
    void Final(uint8_t *out) override;
    uint32_t GetDigestLength() const override { return 48; }

private:
    mbedtls_sha512_context context_;
};
