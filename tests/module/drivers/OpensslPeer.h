#pragma once

// The test side's SM2, SM3 and RSA, from OpenSSL: what a token's answers are
// checked against. Written apart from the emulator's card.
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

namespace opensslpeer {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes Sm3(const Bytes &data);

struct Sm2Key {
    Pkey key;
    Bytes privateValue; // 32 bytes
    Bytes point;        // 04 || X || Y
};
Sm2Key GenerateSm2();
Pkey Sm2PublicKey(const Bytes &point);
// Over e as given; r || s.
Bytes Sm2SignHash(const Sm2Key &key, const Bytes &e);
bool Sm2VerifyHash(EVP_PKEY *key, const Bytes &e, const Bytes &rs);
// Ciphertexts in the module's form: C1 (X || Y, no 04) || C3 || C2.
Bytes Sm2Encrypt(EVP_PKEY *key, const Bytes &plain);
std::optional<Bytes> Sm2Decrypt(EVP_PKEY *key, const Bytes &cipher);

// Big-endian parts; CRT values of half the modulus length.
struct RsaKey {
    Pkey key;
    Bytes n, e, d, p, q, dp, dq, qinv;
};
RsaKey GenerateRsa(unsigned bits);
Pkey RsaPublicKey(const Bytes &n, const Bytes &e);
// input^d mod n with no padding, as long as the modulus.
Bytes RsaRawPrivate(EVP_PKEY *key, const Bytes &block);
bool RsaVerifySha256(EVP_PKEY *key, const Bytes &message, const Bytes &signature);
// The PKCS#1 type-1 block of SHA-256(message)'s DigestInfo, k bytes long.
Bytes Pkcs1Sha256Block(const Bytes &message, size_t k);

// PKCS#1 v1.5 signatures over the message with the digest named
// ("MD5", "SHA1", "SHA256").
bool RsaVerify(EVP_PKEY *key, const char *digest, const Bytes &message, const Bytes &signature);
// PKCS#1 v1.5 type-2 encryption.
Bytes RsaEncrypt(EVP_PKEY *key, const Bytes &plain);
// SM2 over SM3(Z || message) with the signer's id; r || s.
bool Sm2VerifyMessage(EVP_PKEY *key, const Bytes &id, const Bytes &message, const Bytes &rs);

} // namespace opensslpeer
