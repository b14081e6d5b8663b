/*
 * Computes SHA-1 through mbedTLS: the constructor prepares the context, Init starts a hash, Update
 * feeds it and Final writes the 20-byte result.
 */
#include "objects/CSHA1Obj.h"

CSHA1Obj::CSHA1Obj()
{
    SetTypeName("SHA-1 Object");
    mbedtls_sha1_init(&context_);
}

CSHA1Obj::~CSHA1Obj()
{
    mbedtls_sha1_free(&context_);
}

void CSHA1Obj::Init()
{
    (void)mbedtls_sha1_starts_ret(&context_);
}

void CSHA1Obj::Update(const uint8_t *data, uint32_t length)
{
    if (data && length)
        (void)mbedtls_sha1_update_ret(&context_, data, length);
}

void CSHA1Obj::Final(uint8_t *out)
{
    if (out)
        (void)mbedtls_sha1_finish_ret(&context_, out);
}
