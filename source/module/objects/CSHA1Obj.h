/*
 * Declares a streaming SHA-1 digest on one mbedTLS context; Final needs room for 20 bytes at out.
 */
#pragma once

#include <mbedtls/sha1.h>

#include "objects/CDigestObj.h"

class CSHA1Obj : public CDigestObj {
public:
    CSHA1Obj();
    ~CSHA1Obj() override;

    void Init() override;
    void Update(const uint8_t *data, uint32_t length) override;
    void Final(uint8_t *out) override;
    uint32_t GetDigestLength() const override { return 20; }

private:
    mbedtls_sha1_context context_;
};
