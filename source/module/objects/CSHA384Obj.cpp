/*
 * Computes SHA-384 on mbedTLS's SHA-512 context; the 1 passed in Init selects the SHA-384 variant,
 * so Init must come before Update and Final.
 */
#include "objects/CSHA384Obj.h"

CSHA384Obj::CSHA384Obj()
{
    SetTypeName("SHA-384 Object");
    mbedtls_sha512_init(&context_);
}

CSHA384Obj::~CSHA384Obj()
{
    mbedtls_sha512_free(&context_);
}

void CSHA384Obj::Init()
{
    (void)mbedtls_sha512_starts_ret(&context_, 1);
}

void CSHA384Obj::Update(const uint8_t *data, uint32_t length)
{
    if (data && length)
        (void)mbedtls_sha512_update_ret(&context_, data, length);
}

void CSHA384Obj::Final(uint8_t *out)
{
    if (out)
        (void)mbedtls_sha512_finish_ret(&context_, out);
}
