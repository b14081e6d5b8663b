/*
 * Feeds MD2 data through one mbed TLS context. The constructor only clears it, so Init comes
 * before each new hash; null or empty input is skipped.
 */
#include "objects/CMD2Obj.h"

CMD2Obj::CMD2Obj()
{
    SetTypeName("MD2 Object");
    mbedtls_md2_init(&context_);
}

CMD2Obj::~CMD2Obj()
{
    mbedtls_md2_free(&context_);
}

void CMD2Obj::Init()
{
    (void)mbedtls_md2_starts_ret(&context_);
}

void CMD2Obj::Update(const uint8_t *data, uint32_t length)
{
    if (data && length)
        (void)mbedtls_md2_update_ret(&context_, data, length);
}

void CMD2Obj::Final(uint8_t *out)
{
    if (out)
        (void)mbedtls_md2_finish_ret(&context_, out);
}
