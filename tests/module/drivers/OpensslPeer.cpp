/*
 * Makes keys, digests, signatures and ciphertexts with OpenSSL and converts between its DER and
 * BIGNUM forms and fixed-width byte strings. Generated keys are taken apart through BnBytes, and
 * public keys are put together from raw parts through FromData. The SM2 functions translate at the
 * edge: r || s to and from a DER signature, X || Y || C3 || C2 to and from a DER SEQUENCE. Key
 * making, signing and encrypting report OpenSSL failures as failed test expectations, whereas the
 * verifiers return false and Sm2Decrypt returns no value, so tests can expect a refusal. No state
 * is kept between calls.
 */
#include "OpensslPeer.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace opensslpeer {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads one number of a key as big-endian bytes, padded with zeros on the left to the given
// length. A length of 0 means as many bytes as the number needs, so an exponent of 65537 gives 01
// 00 01.
Bytes BnBytes(EVP_PKEY *key, const char *name, size_t length)
{
    // Starting from null makes OpenSSL allocate the number, which is then ours to free; held does
    // that.
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bn held(bn);
    Bytes out(length ? length : static_cast<size_t>(BN_num_bytes(bn)));
    // The padded form returns -1 when the number does not fit, so a value wider than the requested
    // length fails the test instead of being cut.
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    return out;
}

// Builds a key from the pushed parameters and takes over the builder: both it and the parameter
// array are freed here, so a caller must not use bld afterwards. The selection says which parts of
// the key the parameters describe.
Pkey FromData(const char *type, OSSL_PARAM_BLD *bld, int selection)
{
    // The builder keeps pointers to pushed numbers and strings until this call copies them, so
    // whatever the caller pushed has to live at least until here.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, selection, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

// Frees the elements along with the stack that holds them.
void FreeSequence(ASN1_SEQUENCE_ANY *s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }

} // namespace

Bytes Sm3(const Bytes &data)
{
    Bytes out(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sm3(), nullptr), 1);
    return out;
}

// Exports both halves in fixed widths, so a private value that happens to start with a zero byte
// still has 32 bytes.
Sm2Key GenerateSm2()
{
    Sm2Key k;
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    k.privateValue = BnBytes(k.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // An uncompressed point is the byte 04 and two 32-byte coordinates, 65 bytes in all.
    k.point.resize(65);
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.key.get(), OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), k.point.size(),
                                              &length),
              1);
    EXPECT_EQ(length, 65u);
    return k;
}

Pkey Sm2PublicKey(const Bytes &point)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // A size of 0 tells the builder to measure the string itself.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return FromData("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

// Signs e directly as the digest: no message is hashed and no signer id is mixed in. The DER
// result is then taken apart into two 32-byte halves.
Bytes Sm2SignHash(const Sm2Key &key, const Bytes &e)
{
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // With a null output this only asks for the largest possible size. The second call sets length
    // to the real one, which varies because DER drops leading zeros.
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &length, e.data(), e.size()), 1);
    Bytes der(length);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &length, e.data(), e.size()), 1);
    // The decoder moves the pointer it is given, so it gets a copy and not the buffer's own
    // address.
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    Bytes rs(64);
    // r and s still belong to sig, so they are copied out before it is freed. Padding to 32 bytes
    // keeps s at offset 32 even when r is short.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

bool Sm2VerifyHash(EVP_PKEY *key, const Bytes &e, const Bytes &rs)
{
    if (rs.size() != 64)
        return false;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, which is why they are not freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // A wrong signature gives 0 and an error a negative value. Comparing with 1 turns both into
    // false.
    const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), e.data(), e.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// Encrypts with OpenSSL and rewrites its DER result as plain concatenated fields. The output is 96
// bytes longer than the plaintext: 64 for the point and 32 for C3.
Bytes Sm2Encrypt(EVP_PKEY *key, const Bytes &plain)
{
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()), 1);
    Bytes der(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &length, plain.data(), plain.size()), 1);
    // SEQUENCE { x, y, C3, C2 } to X || Y || C3 || C2.
    const unsigned char *p = der.data();
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(length));
    Bytes raw(64);
    for (int i = 0; i < 2; ++i) {
        // A DER integer may be shorter than 32 bytes or carry an extra leading zero, so each
        // coordinate goes through a BIGNUM and is padded into its own half.
        Bn bn(ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr));
        BN_bn2binpad(bn.get(), raw.data() + 32 * i, 32);
    }
    for (int i = 2; i < 4; ++i) {
        const ASN1_OCTET_STRING *octets = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
        const unsigned char *bytes = ASN1_STRING_get0_data(octets);
        raw.insert(raw.end(), bytes, bytes + ASN1_STRING_length(octets));
    }
    FreeSequence(seq);
    return raw;
}

// The reverse of Sm2Encrypt: rebuilds the DER SEQUENCE from the raw fields and decrypts it. A
// failed decryption gives no value, which stays distinct from an empty plaintext.
std::optional<Bytes> Sm2Decrypt(EVP_PKEY *key, const Bytes &raw)
{
    ASN1_SEQUENCE_ANY *seq = sk_ASN1_TYPE_new_null();
    for (int i = 0; i < 2; ++i) {
        Bn bn(BN_bin2bn(raw.data() + 32 * i, 32, nullptr));
        ASN1_TYPE *t = ASN1_TYPE_new();
        // Ownership moves upwards: the type takes over the integer and the sequence takes over the
        // type, so one FreeSequence releases everything.
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.get(), nullptr));
        sk_ASN1_TYPE_push(seq, t);
    }
    // Offset and length of C3 and C2. C3 is at 64 to 95 and C2 is the rest, so 112 raw bytes leave
    // 16 for C2.
    const std::pair<size_t, size_t> strings[] = {{64, 32}, {96, raw.size() - 96}};
    for (const auto &[at, n] : strings) {
        ASN1_OCTET_STRING *octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, raw.data() + at, static_cast<int>(n));
        ASN1_TYPE *t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, octets);
        sk_ASN1_TYPE_push(seq, t);
    }
    unsigned char *der = nullptr;
    const int derLength = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    FreeSequence(seq);
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The plaintext is shorter than the raw ciphertext, so this size is enough; the call then sets
    // the real length, used by the resize below.
    size_t length = raw.size();
    Bytes plain(length);
    const bool ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, der, static_cast<size_t>(derLength)) == 1;
    OPENSSL_free(der);
    if (!ok)
        return std::nullopt;
    plain.resize(length);
    return plain;
}

RsaKey GenerateRsa(unsigned bits)
{
    RsaKey k;
    // The bit count is read from a variable argument list as a size_t, so the cast is needed where
    // unsigned is narrower.
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    // For 2048 bits the modulus and d take 256 bytes and the CRT parts 128 each, padded if needed.
    // Only e keeps its natural length.
    const size_t n = bits / 8;
    k.n = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_N, n);
    k.e = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_E, 0);
    k.d = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_D, n);
    k.p = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, n / 2);
    k.q = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, n / 2);
    k.dp = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, n / 2);
    k.dq = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, n / 2);
    k.qinv = BnBytes(k.key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, n / 2);
    return k;
}

Pkey RsaPublicKey(const Bytes &n, const Bytes &e)
{
    // Both numbers must outlive the FromData call, because pushing them stores only pointers.
    Bn bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
    return FromData("RSA", bld, EVP_PKEY_PUBLIC_KEY);
}

// Uses decryption without padding as the bare private-key operation. The block must be as long as
// the modulus, as one from Pkcs1Sha256Block is when k is the modulus length; the result is then
// its signature.
Bytes RsaRawPrivate(EVP_PKEY *key, const Bytes &block)
{
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    size_t length = block.size();
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()), 1);
    out.resize(length);
    return out;
}

bool RsaVerifySha256(EVP_PKEY *key, const Bytes &message, const Bytes &signature)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // No padding is set, so OpenSSL's default for RSA keys applies, which is PKCS#1 v1.5.
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// Lays out 00 01 FF..FF 00 DigestInfo, where the DigestInfo is 19 prefix bytes and a 32-byte hash.
// With k = 256 the FF bytes run from 2 to 203, the zero is at 204 and the DigestInfo fills 205 to
// 255.
Bytes Pkcs1Sha256Block(const Bytes &message, size_t k)
{
    static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes digestInfo(std::begin(kPrefix), std::end(kPrefix));
    Bytes hash(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), hash.data(), &length, EVP_sha256(), nullptr), 1);
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    // Filling with FF first means that only the two leading bytes, the separator and the tail have
    // to be written.
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - digestInfo.size() - 1] = 0x00;
    std::copy(digestInfo.begin(), digestInfo.end(), block.end() - static_cast<std::ptrdiff_t>(digestInfo.size()));
    return block;
}

bool RsaVerify(EVP_PKEY *key, const char *digest, const Bytes &message, const Bytes &signature)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // This form takes the digest by name; a name OpenSSL cannot find makes it fail, so the result
    // is false.
    const bool ok = md && EVP_DigestVerifyInit_ex(md, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
                    EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// The padding is random, so the same text encrypts differently each time and a test has to decrypt
// the result rather than compare it.
Bytes RsaEncrypt(EVP_PKEY *key, const Bytes &plain)
{
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()), 1);
    out.resize(length);
    return out;
}

bool Sm2VerifyMessage(EVP_PKEY *key, const Bytes &id, const Bytes &message, const Bytes &rs)
{
    if (rs.size() != 64)
        return false;
    // r || s into the DER form OpenSSL verifies.
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The id goes into the hash ahead of the message, so it has to be set before the verification
    // starts.
    EVP_PKEY_CTX_set1_id(ctx.get(), id.data(), id.size());
    // The digest context only borrows ctx. Ctx still frees it, at the end of the function, after
    // md is gone.
    EVP_MD_CTX_set_pkey_ctx(md, ctx.get());
    // The length test comes first so that a failed encoding, which gives no positive length, is
    // never cast to a size.
    const bool ok = derLength > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<size_t>(derLength), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    return ok;
}

} // namespace opensslpeer
