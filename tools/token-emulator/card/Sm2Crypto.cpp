/*
 * Provides SM2 key generation, encryption, signatures over a ready hash, and SM3, using OpenSSL
 * underneath. Callers see raw fixed-width bytes: points as X and Y without a prefix, and
 * big-endian 32-byte numbers. OpenSSL wants DER for ciphertexts and signatures, so the operations
 * convert on the way in or out. Key objects are built anew for each call, and nothing is kept
 * between calls. Private operations first compute the public point through PointOf, because
 * MakeKey needs it. Failures give nullopt or false.
 */
#include "card/Sm2Crypto.h"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace emucard::sm2 {

namespace {

// The free function is part of the type, so the deleter stores nothing and a default-made pointer
// already knows how to free itself.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
// OPENSSL_free is a macro and cannot be a template argument for Deleter, hence a struct of its
// own.
struct OpensslFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// Frees the elements along with the stack; freeing only the stack would leak them.
void FreeSequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, Deleter<ASN1_SEQUENCE_ANY, FreeSequence>>;

constexpr char kGroup[] = "SM2";

// Puts back the 04 that marks an uncompressed point, which OpenSSL expects and the raw form leaves
// out.
Bytes Uncompressed(std::span<const uint8_t> point) {
    Bytes out{0x04};
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

// A key from its parts; the private value is optional.
PkeyPtr MakeKey(std::span<const uint8_t> point, std::span<const uint8_t> privateValue) {
    if (point.size() != kPointLength) {
        return nullptr;
    }
    // The builder keeps only pointers to what is pushed, so encoded and d must stay alive until
    // OSSL_PARAM_BLD_to_param has copied them.
    const Bytes encoded = Uncompressed(point);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    BnPtr d(privateValue.empty() ? nullptr
                                 : BN_bin2bn(privateValue.data(), static_cast<int>(privateValue.size()), nullptr));
    // A null d is normal when no private value was given, but means a failed conversion when one
    // was.
    if (!bld || (!privateValue.empty() && !d) ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kGroup, nullptr));
    EVP_PKEY* key = nullptr;
    // The presence of d decides between a full key pair and a public key that can only encrypt or
    // verify.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

// PointOf also enforces the length and range of the private value, so a bad one yields no key.
PkeyPtr MakePrivateKey(std::span<const uint8_t> privateValue) {
    const auto point = PointOf(privateValue);
    return point ? MakeKey(*point, privateValue) : nullptr;
}

// Pads short numbers with leading zeros and fails on one that needs more than 32 bytes.
bool Put32(const BIGNUM* bn, uint8_t* out) { return BN_bn2binpad(bn, out, 32) == 32; }

// OpenSSL's ciphertext is SEQUENCE { x, y, C3, C2 }; the card's is raw.
std::optional<Bytes> RawCiphertext(std::span<const uint8_t> der) {
    // The d2i call moves the pointer it is given, so it works on a copy.
    const unsigned char* p = der.data();
    SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
    if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) {
        return std::nullopt;
    }
    const ASN1_TYPE* x = sk_ASN1_TYPE_value(seq.get(), 0);
    const ASN1_TYPE* y = sk_ASN1_TYPE_value(seq.get(), 1);
    const ASN1_TYPE* c3 = sk_ASN1_TYPE_value(seq.get(), 2);
    const ASN1_TYPE* c2 = sk_ASN1_TYPE_value(seq.get(), 3);
    // The types are checked first because value is a union, and reading the wrong member would
    // misinterpret the pointer.
    if (x->type != V_ASN1_INTEGER || y->type != V_ASN1_INTEGER || c3->type != V_ASN1_OCTET_STRING ||
        c2->type != V_ASN1_OCTET_STRING || ASN1_STRING_length(c3->value.octet_string) != 32) {
        return std::nullopt;
    }
    Bytes out(kCipherOverhead);
    // DER integers drop leading zeros and may carry an extra 00 for the sign, so the coordinates
    // go through a BIGNUM to get back to 32 bytes each.
    BnPtr bx(ASN1_INTEGER_to_BN(x->value.integer, nullptr));
    BnPtr by(ASN1_INTEGER_to_BN(y->value.integer, nullptr));
    if (!bx || !by || !Put32(bx.get(), out.data()) || !Put32(by.get(), out.data() + 32)) {
        return std::nullopt;
    }
    const unsigned char* hash = ASN1_STRING_get0_data(c3->value.octet_string);
    std::copy(hash, hash + 32, out.begin() + 64);
    const unsigned char* body = ASN1_STRING_get0_data(c2->value.octet_string);
    // C2 is as long as the message, so 16 plain bytes give 32 + 32 + 32 + 16 = 112 raw bytes.
    out.insert(out.end(), body, body + ASN1_STRING_length(c2->value.octet_string));
    return out;
}

// Hands the element to the sequence, or frees it.
bool Push(ASN1_SEQUENCE_ANY* seq, ASN1_TYPE* type) {
    if (sk_ASN1_TYPE_push(seq, type) > 0) {
        return true;
    }
    ASN1_TYPE_free(type);
    return false;
}

// Going through a BIGNUM gives the shortest integer form that DER requires, whatever leading zeros
// the raw bytes have.
bool PushInteger(ASN1_SEQUENCE_ANY* seq, std::span<const uint8_t> bytes) {
    BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    ASN1_INTEGER* integer = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
    ASN1_TYPE* type = integer ? ASN1_TYPE_new() : nullptr;
    if (!type) {
        // No element owns the integer yet, so it is freed here; freeing null is harmless.
        ASN1_INTEGER_free(integer);
        return false;
    }
    // From here the element owns the integer, and Push takes care of both.
    ASN1_TYPE_set(type, V_ASN1_INTEGER, integer);
    return Push(seq, type);
}

bool PushOctets(ASN1_SEQUENCE_ANY* seq, std::span<const uint8_t> bytes) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_TYPE* type = octets ? ASN1_TYPE_new() : nullptr;
    // Copies the bytes into the string, so raw need not outlive the sequence.
    if (!type || ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        ASN1_OCTET_STRING_free(octets);
        ASN1_TYPE_free(type);
        return false;
    }
    ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, octets);
    return Push(seq, type);
}

std::optional<Bytes> DerCiphertext(std::span<const uint8_t> raw) {
    // The fixed-offset subspans below need this many bytes. A ciphertext of exactly this size
    // passes with an empty C2.
    if (raw.size() < kCipherOverhead) {
        return std::nullopt;
    }
    SequencePtr seq(sk_ASN1_TYPE_new_null());
    if (!seq || !PushInteger(seq.get(), raw.subspan(0, 32)) || !PushInteger(seq.get(), raw.subspan(32, 32)) ||
        !PushOctets(seq.get(), raw.subspan(64, 32)) || !PushOctets(seq.get(), raw.subspan(kCipherOverhead))) {
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // With der null, the encoder allocates the buffer itself, and it must go back through
    // OPENSSL_free.
    const int length = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
    if (length <= 0) {
        return std::nullopt;
    }
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::optional<KeyPair> Generate() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, kGroup));
    if (!key) {
        return std::nullopt;
    }
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
        return std::nullopt;
    }
    // The number was allocated for the caller, so it is held at once, before any step that can
    // return early.
    BnPtr held(d);
    KeyPair pair;
    pair.privateValue.resize(kPrivateLength);
    if (!Put32(d, pair.privateValue.data())) {
        return std::nullopt;
    }
    // The point is computed from the stored private bytes, so both halves of the pair come from
    // the same value and in the raw form.
    auto point = PointOf(pair.privateValue);
    if (!point) {
        return std::nullopt;
    }
    pair.point = std::move(*point);
    return pair;
}

std::optional<Bytes> PointOf(std::span<const uint8_t> privateValue) {
    if (privateValue.size() != kPrivateLength) {
        return std::nullopt;
    }
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr d(BN_bin2bn(privateValue.data(), static_cast<int>(privateValue.size()), nullptr));
    PointPtr q(group ? EC_POINT_new(group.get()) : nullptr);
    // Accepts 1 up to the group order minus 1. Zero would give the point at infinity, which has no
    // coordinates, and values from the order upwards only repeat smaller ones. The multiplication
    // passes d as the generator's factor, so q = d * G.
    if (!group || !d || !q || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0 ||
        EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    Bytes encoded(1 + kPointLength);
    if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           nullptr) != encoded.size()) {
        return std::nullopt;
    }
    // Drops the 04 prefix again, leaving X and Y.
    return Bytes(encoded.begin() + 1, encoded.end());
}

std::optional<Bytes> Encrypt(std::span<const uint8_t> point, std::span<const uint8_t> plain) {
    PkeyPtr key = MakeKey(point, {});
    PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    size_t length = 0;
    // The first call, without an output buffer, only asks for the size. That is an upper bound, so
    // the buffer is cut to the real length after the second call.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1) {
        return std::nullopt;
    }
    Bytes der(length);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &length, plain.data(), plain.size()) != 1) {
        return std::nullopt;
    }
    der.resize(length);
    return RawCiphertext(der);
}

std::optional<SecureBytes> Decrypt(std::span<const uint8_t> privateValue, std::span<const uint8_t> cipher) {
    const auto der = DerCiphertext(cipher);
    // Each step gives null if the one before it failed, so the test of ctx below covers them all,
    // and der is read only when it holds a value.
    PkeyPtr key = der ? MakePrivateKey(privateValue) : nullptr;
    PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    size_t length = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, der->data(), der->size()) != 1) {
        return std::nullopt;
    }
    SecureBytes plain(length);
    // Decryption checks the hash C3 as well, so an altered ciphertext or the wrong key ends in
    // nullopt.
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, der->data(), der->size()) != 1) {
        return std::nullopt;
    }
    plain.resize(length);
    return plain;
}

// Signs e as given, without hashing. Any digest, including the signer identity that SM2 mixes in,
// must be computed by the caller.
std::optional<Bytes> SignHash(std::span<const uint8_t> privateValue, std::span<const uint8_t> e) {
    PkeyPtr key = MakePrivateKey(privateValue);
    PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, e.data(), e.size()) != 1) {
        return std::nullopt;
    }
    Bytes der(length);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, e.data(), e.size()) != 1) {
        return std::nullopt;
    }
    const unsigned char* p = der.data();
    // Parses length bytes, not der.size(): the DER form of r and s varies in size, and the buffer
    // was sized for the longest.
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
    if (!sig) {
        return std::nullopt;
    }
    Bytes out(kSignatureLength);
    // r and s still belong to sig and must not be freed here.
    if (!Put32(ECDSA_SIG_get0_r(sig.get()), out.data()) || !Put32(ECDSA_SIG_get0_s(sig.get()), out.data() + 32)) {
        return std::nullopt;
    }
    return out;
}

bool VerifyHash(std::span<const uint8_t> point, std::span<const uint8_t> e, std::span<const uint8_t> signature) {
    if (signature.size() != kSignatureLength) {
        return false;
    }
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so the failure path frees them by
    // hand.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) {
        return false;
    }
    // Takes ownership of the encoder's buffer; der stays usable as a plain pointer until the
    // function returns.
    std::unique_ptr<unsigned char, OpensslFree> held(der);
    PkeyPtr key = MakeKey(point, {});
    PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and may give a negative value on
    // error, so only 1 counts as valid.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), e.data(), e.size()) == 1;
}

std::optional<std::array<uint8_t, 32>> Sm3(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    unsigned int length = 0;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    // Later steps are skipped after a failure, for instance when the OpenSSL build offers no SM3
    // and md is null.
    const bool ok = ctx && md && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
    // The fetched digest is released on both paths before the result is tested; the context holds
    // its own reference.
    EVP_MD_free(md);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

}  // namespace emucard::sm2
