/*
 * Declares a streaming SHA-224 digest; its context is the SHA-256 type, but the result is 28
 * bytes.
 */
#pragma once

#include <mbedtls/sha256.h>

#include "objects/CDigestObj.h"

class CSHA224Obj : public CDigestObj {
public:
    CSHA224Obj();
    ~CSHA224Obj() override;

    void Init() override;
    void Update(const uint8_t *data, uint32_t length) override;
    void Final(uint8_t *out) override;
    uint32_t GetDigestLength() const override { return 28; }

private:
    mbedtls_sha256_context context_;
};
