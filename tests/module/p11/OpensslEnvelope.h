#pragma once

// RSA envelopes made with OpenSSL for the module-side tests: PKCS#1 v1.5
// for the session key, 3DES-ECB for the carried key's RSAPrivateKey.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>

#include "module/p11/EnvelopeShapes.h"

namespace envelope {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline Pkey NewRsaKey(unsigned bits) { return Pkey(EVP_RSA_gen(bits), EVP_PKEY_free); }

// A number of the key ("n", "e", "d", "rsa-factor1", ...), big-endian.
inline Bytes Number(const EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

inline Bytes RsaPkcs1Encrypt(EVP_PKEY *key, const Bytes &plain)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()), 1);
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()), 1);
    out.resize(length);
    return out;
}

// Zero-padded to whole blocks, then 3DES-ECB under the 24-byte key.
inline Bytes Des3EcbEncrypt(const Bytes &key, Bytes plain)
{
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + 8);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
    out.resize(n + tail);
    return out;
}

// The key's PKCS#1 RSAPrivateKey.
inline Bytes PrivateKeyDer(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    int length = i2d_PrivateKey(key, &der);
    EXPECT_GT(length, 0);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

// The envelope carrying `carried` under the session key, which goes
// encrypted under `unwrapping`.
inline Bytes RsaEnvelopeFor(EVP_PKEY *unwrapping, EVP_PKEY *carried, const Bytes &sessionKey)
{
    return Tlv(0x30, Cat({Tlv(0x02, {0}), Tlv(0x06, {0x2A, 0x03}), Tlv(0x06, {0x2A, 0x04}),
                          Tlv(0x04, RsaPkcs1Encrypt(unwrapping, sessionKey)),
                          Tlv(0x04, Des3EcbEncrypt(sessionKey, PrivateKeyDer(carried)))}));
}

} // namespace envelope
