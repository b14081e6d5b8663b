/*
 * Turns RSA key records into structs and back, makes new keys and runs the raw private operation.
 * Numbers stay little-endian byte strings in the structs and become BIGNUMs inside a call, while
 * PrivateOperation takes its input and gives its result big-endian. An empty d tells the two
 * private forms apart: ParsePrivate leaves it empty for a key in parts, EncodePrivate picks the
 * layout by it, and PrivateOperation then derives d. Malformed records and OpenSSL failures come
 * back as nullopt.
 */
#include "card/RsaKeys.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace emucard::rsa {

namespace {

constexpr uint8_t kTagExponent = 'E';
constexpr uint8_t kTagModulus = 'N';
constexpr uint8_t kTagPrivateExponent = 'D';
constexpr uint8_t kTagParts = 'C';
constexpr uint8_t kLongLength = 0x82;

// Wipes the number before freeing it, since d, p and q pass through these holders.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromLe(std::span<const uint8_t> bytes) {
    return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Bn NewBn() { return Bn(BN_new()); }

// Fills exactly length bytes, with zeros at the high end: 65537 in four bytes is 01 00 01 00. A
// number that does not fit gives nullopt instead of being cut.
std::optional<SecureBytes> ToLe(const BIGNUM* bn, size_t length) {
    SecureBytes out(length);
    if (BN_bn2lebinpad(bn, out.data(), static_cast<int>(length)) != static_cast<int>(length)) {
        return std::nullopt;
    }
    return out;
}

// Forward cursor over a record. m_pos never passes the end, so m_in.size() - m_pos cannot wrap
// below zero.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : m_in(in) {}
    // A byte that does not match is consumed too, so trying another tag needs a new Reader.
    bool Byte(uint8_t expected) { return m_pos < m_in.size() && m_in[m_pos++] == expected; }
    std::optional<size_t> Length8() {
        if (m_pos >= m_in.size()) {
            return std::nullopt;
        }
        return m_in[m_pos++];
    }
    std::optional<size_t> Length16() {
        if (m_in.size() - m_pos < 2) {
            return std::nullopt;
        }
        // Lengths are high byte first, unlike the numbers they precede: 01 00 means 256.
        const size_t n = static_cast<size_t>(m_in[m_pos] << 8 | m_in[m_pos + 1]);
        m_pos += 2;
        return n;
    }
    // Accepts the optional from Length8 or Length16 directly, so a length that could not be read
    // fails here as well.
    std::optional<SecureBytes> Take(std::optional<size_t> n) {
        if (!n || m_in.size() - m_pos < *n) {
            return std::nullopt;
        }
        SecureBytes out(m_in.begin() + static_cast<std::ptrdiff_t>(m_pos),
                        m_in.begin() + static_cast<std::ptrdiff_t>(m_pos + *n));
        m_pos += *n;
        return out;
    }
    bool AtEnd() const { return m_pos == m_in.size(); }

private:
    std::span<const uint8_t> m_in;
    size_t m_pos = 0;
};

void Append(SecureBytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void Append16(SecureBytes& out, size_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
}

bool Head(Reader& r, uint8_t tag) { return r.Byte(0x00) && r.Byte(0x00) && r.Byte(tag); }

// d from p, q and e (modulo lcm(p - 1, q - 1)), checked against the parts.
Bn DeriveExponent(const PublicKey& publicKey, const PrivateKey& key, const BIGNUM* n, BN_CTX* ctx) {
    Bn p = FromLe(key.crt[0]), q = FromLe(key.crt[1]), e = FromLe(publicKey.e);
    Bn dp = FromLe(key.crt[2]), dq = FromLe(key.crt[3]), qinv = FromLe(key.crt[4]);
    Bn p1 = NewBn(), q1 = NewBn(), product = NewBn(), gcd = NewBn(), lambda = NewBn(), d = NewBn(), check = NewBn();
    // An empty part reads as zero, so a key with neither d nor parts stops here.
    if (!p || !q || !e || !dp || !dq || !qinv || !p1 || !q1 || !product || !gcd || !lambda || !d || !check ||
        BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_zero(e.get())) {
        return nullptr;
    }
    // The steps run in order and stop at the first failure; product holds p * q for the check
    // against n, then is reused for (p - 1)(q - 1). With p = 5, q = 11, e = 3: n = 55, gcd(4, 10)
    // = 2, lambda = 40 / 2 = 20 and d = 7. The parts must then be dp = 7 mod 4 = 3, dq = 7 mod 10
    // = 7 and qinv = 1.
    const bool ok = BN_mul(product.get(), p.get(), q.get(), ctx) == 1 && BN_cmp(product.get(), n) == 0 &&
                    BN_sub(p1.get(), p.get(), BN_value_one()) == 1 && BN_sub(q1.get(), q.get(), BN_value_one()) == 1 &&
                    BN_gcd(gcd.get(), p1.get(), q1.get(), ctx) == 1 && BN_mul(product.get(), p1.get(), q1.get(), ctx) == 1 &&
                    BN_div(lambda.get(), nullptr, product.get(), gcd.get(), ctx) == 1 &&
                    BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx) != nullptr &&
                    BN_mod(check.get(), d.get(), p1.get(), ctx) == 1 && BN_cmp(check.get(), dp.get()) == 0 &&
                    BN_mod(check.get(), d.get(), q1.get(), ctx) == 1 && BN_cmp(check.get(), dq.get()) == 0 &&
                    BN_mod_inverse(check.get(), q.get(), p.get(), ctx) != nullptr && BN_cmp(check.get(), qinv.get()) == 0;
    return ok ? std::move(d) : nullptr;
}

}  // namespace

std::optional<PublicKey> ParsePublic(std::span<const uint8_t> value) {
    Reader r(value);
    PublicKey key;
    if (!Head(r, kTagExponent)) {
        return std::nullopt;
    }
    // For e = 01 00 01 and a 256-byte modulus, Length8 gives 3 and Length16 gives 256, a record of
    // 267 bytes. Anything left over is refused.
    auto e = r.Take(r.Length8());
    if (!e || !r.Byte(kTagModulus) || !r.Byte(kLongLength)) {
        return std::nullopt;
    }
    auto n = r.Take(r.Length16());
    if (!n || !r.AtEnd()) {
        return std::nullopt;
    }
    key.e = std::move(*e);
    key.n = std::move(*n);
    return key;
}

SecureBytes EncodePublic(const PublicKey& key) {
    // The exponent's size goes into a single byte, so it must not exceed 255 bytes.
    SecureBytes out{0x00, 0x00, kTagExponent, static_cast<uint8_t>(key.e.size())};
    Append(out, key.e);
    out.push_back(kTagModulus);
    out.push_back(kLongLength);
    Append16(out, key.n.size());
    Append(out, key.n);
    return out;
}

std::optional<PrivateKey> ParsePrivate(std::span<const uint8_t> value) {
    PrivateKey key;
    {
        // This Reader has used up the header by the time the tag fails to match, so the form in
        // parts is read by a fresh one below. Once 'E' has matched, a later fault is final and the
        // other form is not tried.
        Reader r(value);
        if (Head(r, kTagExponent)) {
            auto exponent = r.Take(r.Length8());
            if (!exponent || !r.Byte(kTagPrivateExponent) || !r.Byte(kLongLength)) {
                return std::nullopt;
            }
            auto d = r.Take(r.Length16());
            if (!d || !r.AtEnd()) {
                return std::nullopt;
            }
            key.exponent = std::move(*exponent);
            key.d = std::move(*d);
            return key;
        }
    }
    Reader r(value);
    if (!Head(r, kTagParts)) {
        return std::nullopt;
    }
    // The parts land in crt in record order, which DeriveExponent relies on when it picks them by
    // index.
    for (SecureBytes& part : key.crt) {
        auto bytes = r.Take(r.Length16());
        if (!bytes) {
            return std::nullopt;
        }
        part = std::move(*bytes);
    }
    if (!r.AtEnd()) {
        return std::nullopt;
    }
    return key;
}

SecureBytes EncodePrivate(const PrivateKey& key) {
    // When d is present it decides the form, and crt is not written.
    if (!key.d.empty()) {
        SecureBytes out{0x00, 0x00, kTagExponent, static_cast<uint8_t>(key.exponent.size())};
        Append(out, key.exponent);
        out.push_back(kTagPrivateExponent);
        out.push_back(kLongLength);
        Append16(out, key.d.size());
        Append(out, key.d);
        return out;
    }
    SecureBytes out{0x00, 0x00, kTagParts};
    for (const SecureBytes& part : key.crt) {
        Append16(out, part.size());
        Append(out, part);
    }
    return out;
}

std::optional<KeyPair> Generate(unsigned bits) {
    if (bits < kMinBits || bits > kMaxBits || bits % 8 != 0) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    // EVP_PKEY_get_bn_param allocates a number when given a null pointer and leaves it to the
    // caller. Each one goes into its holder before the next call that can fail, so an early return
    // leaks nothing.
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    if (!pkey || EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
        return std::nullopt;
    }
    Bn heldN(n);
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        return std::nullopt;
    }
    Bn heldE(e);
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
        return std::nullopt;
    }
    Bn heldD(d);
    // n and d are padded to the full modulus size, 128 bytes for 1024 bits, while e takes only the
    // bytes it needs.
    const size_t k = bits / 8;
    auto nLe = ToLe(n, k);
    auto eLe = ToLe(e, static_cast<size_t>(BN_num_bytes(e)));
    auto dLe = ToLe(d, k);
    if (!nLe || !eLe || !dLe) {
        return std::nullopt;
    }
    KeyPair pair;
    pair.publicKey.n = std::move(*nLe);
    pair.publicKey.e = std::move(*eLe);
    // The private record holds the exponent high byte first, the reverse of publicKey.e.
    pair.privateKey.exponent.assign(pair.publicKey.e.rbegin(), pair.publicKey.e.rend());
    pair.privateKey.d = std::move(*dLe);
    return pair;
}

std::optional<SecureBytes> PrivateOperation(const PublicKey& publicKey, const PrivateKey& privateKey,
                                            std::span<const uint8_t> input) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn n = FromLe(publicKey.n);
    if (!ctx || !n || BN_is_zero(n.get())) {
        return std::nullopt;
    }
    Bn d = privateKey.d.empty() ? DeriveExponent(publicKey, privateKey, n.get(), ctx.get()) : FromLe(privateKey.d);
    Bn x(BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr));
    Bn y = NewBn();
    // Null numbers are ruled out before BN_cmp reads them. An x of n or more would be reduced and
    // give the result of a different input.
    if (!d || !x || !y || BN_cmp(x.get(), n.get()) >= 0 ||
        BN_mod_exp(y.get(), x.get(), d.get(), n.get(), ctx.get()) != 1) {
        return std::nullopt;
    }
    const size_t k = publicKey.n.size();
    // Leading zeros are kept, so the result is as long as the stored modulus even when y is small.
    SecureBytes out(k);
    if (BN_bn2binpad(y.get(), out.data(), static_cast<int>(k)) != static_cast<int>(k)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace emucard::rsa
