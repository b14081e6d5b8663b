#pragma once

#include <mbedtls/rsa.h>

// An mbed TLS RSA context released on every way out.
class RsaContext {
public:
    RsaContext() { mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0); }
    ~RsaContext() { mbedtls_rsa_free(&rsa_); }
    RsaContext(const RsaContext &) = delete;
    RsaContext &operator=(const RsaContext &) = delete;
    mbedtls_rsa_context *get() { return &rsa_; }

private:
    mbedtls_rsa_context rsa_;
};
