/*
 * Computes SHA-512 through mbedTLS; the 0 passed in Init selects the full variant over SHA-384,
 * and Update skips null or empty input.
 */
#include "objects/CSHA512Obj.h"

CSHA512Obj::CSHA512Obj()
{
    SetTypeName("SHA-512 Object");
    mbedtls_sha512_init(&context_);
}

CSHA512Obj::~CSHA512Obj()
{
    mbedtls_sha512_free(&context_);
}

void CSHA512Obj::Init()
{
    (void)mbedtls_sha512_starts_ret(&context_, 0);
}

void CSHA512Obj::Update(const uint8_t *data, uint32_t length)
{
    if (data && length)
        (void)mbedtls_sha512_update_ret(&context_, data, length);
}

void CSHA512Obj::Final(uint8_t *out)
{
    if (out)
        (void)mbedtls_sha512_finish_ret(&context_, out);
}
