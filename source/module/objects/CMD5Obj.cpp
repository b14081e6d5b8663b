/*
 * Feeds MD5 data through one mbed TLS context. The constructor only clears it, so Init comes
 * before each new hash; null or empty input is skipped.
 */
#include "objects/CMD5Obj.h"

CMD5Obj::CMD5Obj()
{
    SetTypeName("MD5 Object");
    mbedtls_md5_init(&context_);
}

CMD5Obj::~CMD5Obj()
{
    mbedtls_md5_free(&context_);
}

void CMD5Obj::Init()
{
    (void)mbedtls_md5_starts_ret(&context_);
}

void CMD5Obj::Update(const uint8_t *data, uint32_t length)
{
    if (data && length)
        (void)mbedtls_md5_update_ret(&context_, data, length);
}

void CMD5Obj::Final(uint8_t *out)
{
    if (out)
        (void)mbedtls_md5_finish_ret(&context_, out);
}
