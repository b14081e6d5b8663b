/*
 * Computes SHA-256 through mbedTLS; the 0 passed in Init selects the full variant over SHA-224,
 * and Update skips null or empty input.
 */
#include "objects/CSHA256Obj.h"

CSHA256Obj::CSHA256Obj()
{
    SetTypeName("SHA-256 Object");
    mbedtls_sha256_init(&context_);
}

CSHA256Obj::~CSHA256Obj()
{
    mbedtls_sha256_free(&context_);
}

void CSHA256Obj::Init()
{
    (void)mbedtls_sha256_starts_ret(&context_, 0);
}

void CSHA256Obj::Update(const uint8_t *data, uint32_t length)
{
    if (data && length)
        (void)mbedtls_sha256_update_ret(&context_, data, length);
}

void CSHA256Obj::Final(uint8_t *out)
{
    if (out)
        (void)mbedtls_sha256_finish_ret(&context_, out);
}
