/*
 * Declares a streaming SHA-512 digest on one mbedTLS context; Final needs room for 64 bytes at
 * out.
 */
#pragma once

#include <mbedtls/sha512.h>

#include "objects/CDigestObj.h"

class CSHA512Obj : public CDigestObj {
public:
    CSHA512Obj();
    ~CSHA512Obj() override;

    void Init() override;
    void Update(const uint8_t *data, uint32_t length) override;
    void Final(uint8_t *out) override;
    uint32_t GetDigestLength() const override { return 64; }

private:
    mbedtls_sha512_context context_;
};
