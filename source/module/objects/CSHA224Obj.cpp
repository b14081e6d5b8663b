/*
 * Computes SHA-224 on mbedTLS's SHA-256 context; the 1 passed in Init selects the SHA-224 variant,
 * so Init must come before Update and Final.
 */
#include "objects/CSHA224Obj.h"

CSHA224Obj::CSHA224Obj()
{
    SetTypeName("SHA-224 Object");
    mbedtls_sha256_init(&context_);
}

CSHA224Obj::~CSHA224Obj()
{
    mbedtls_sha256_free(&context_);
}

void CSHA224Obj::Init()
{
    (void)mbedtls_sha256_starts_ret(&context_, 1);
}

void CSHA224Obj::Update(const uint8_t *data, uint32_t length)
{
    if (data && length)
        (void)mbedtls_sha256_update_ret(&context_, data, length);
}

void CSHA224Obj::Final(uint8_t *out)
{
    if (out)
        (void)mbedtls_sha256_finish_ret(&context_, out);
}
