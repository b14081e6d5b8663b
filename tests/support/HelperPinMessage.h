#pragma once

// The prompt helpers' side of a PIN message, with OpenSSL: three-key 3DES
// in ECB mode under the build's helper key, whole blocks, no padding.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "BuildSettings.h"

inline std::vector<uint8_t> EncryptHelperBlocks(const std::vector<uint8_t> &blocks)
{
    static const unsigned char key[] = {VARNEX_HELPER_PIN_KEY_BYTES};
    std::vector<uint8_t> out(blocks.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, blocks.data(), static_cast<int>(blocks.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}
