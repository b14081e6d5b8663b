/*
 * Decodes one DER certificate into the strings and the key-size marker that the manager displays.
 * The constructor does all the parsing, and the static helpers reduce names and times to plain
 * text. A field that cannot be read stays empty without stopping the others.
 */
#include "QXCertInfo.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace {

// The curve of SM2 keys, 1.2.156.10197.1.301.
constexpr int kSm2CurveNid = NID_sm2;

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};

// Both bytes must already be known to be ASCII digits: '4' and '7' give 47, but other bytes give a
// meaningless number.
int TwoDigits(const unsigned char *p)
{
    return 10 * (p[0] - '0') + (p[1] - '0');
}

// An SM2 key may appear under its own type or as a plain EC key on the SM2 curve, so both forms
// are tested.
bool IsSm2Key(EVP_PKEY *key)
{
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_SM2 || EVP_PKEY_is_a(key, "SM2"))
        return true;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    char curve[64] = {};
    size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length) == 1 &&
           OBJ_sn2nid(curve) == kSm2CurveNid;
}

// The length of the subjectPublicKey BIT STRING.
int PublicKeyBits(X509 *cert)
{
    // Despite the function's name, the result counts bytes: an uncompressed SM2 point is 1 + 32 +
    // 32 = 65.
    X509_PUBKEY *pub = X509_get_X509_PUBKEY(cert);
    const unsigned char *bytes = nullptr;
    int length = 0;
    if (!pub || X509_PUBKEY_get0_param(nullptr, &bytes, &length, nullptr, pub) != 1)
        return 0;
    return length;
}

int KeyMarker(X509 *cert)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert));
    if (!key)
        return PublicKeyBits(cert);
    // RSA gives the modulus size in bytes, rounded up: 2048 bits give (2048 + 7) / 8 = 256.
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA)
        return (EVP_PKEY_get_bits(key.get()) + 7) / 8;
    // The panel shows no SM2 key: it goes to the manager's own sheet, by the
    // length of its point, as when the key does not decode at all.
    if (IsSm2Key(key.get()))
        return PublicKeyBits(cert);
    // Other key types that decode, such as EC on another curve, get 0.
    return 0;
}

} // namespace

QXCertInfo::QXCertInfo(std::vector<unsigned char> der, std::string certType, long certNum)
    : m_certData(std::move(der)), m_isEncrypt(std::move(certType)), m_certNum(certNum)
{
    // der has been moved from by now, so the decoder must read m_certData. It advances p, not the
    // vector's own pointer.
    const unsigned char *p = m_certData.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(m_certData.size())));
    if (!cert)
        return;
    // Set once the DER parses, even if single fields below turn out unreadable.
    m_decoded = true;
    moduleLen = KeyMarker(cert.get());
    if (const ASN1_INTEGER *serial = X509_get0_serialNumber(cert.get())) {
        std::unique_ptr<BIGNUM, BnFree> number(ASN1_INTEGER_to_BN(serial, nullptr));
        if (number) {
            // BN_bn2hex allocates the string, which must be released with OPENSSL_free after the
            // copy.
            char *hex = BN_bn2hex(number.get());
            if (hex)
                m_serialNumber = hex;
            OPENSSL_free(hex);
        }
    }
    getUTCTime(X509_get0_notBefore(cert.get()), m_notBefore);
    getUTCTime(X509_get0_notAfter(cert.get()), m_notAfter);
    getX509Name(X509_get_issuer_name(cert.get()), m_issureName);
    getX509Name(X509_get_subject_name(cert.get()), m_subjectName);
}

// Each match overwrites the one before, so a name with CN=A followed by O=B gives "B". A broken
// entry ends the scan and keeps what was found so far.
void QXCertInfo::getX509Name(const X509_NAME *name, std::string &out)
{
    out.clear();
    if (!name)
        return;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT *type = entry ? X509_NAME_ENTRY_get_object(entry) : nullptr;
        const ASN1_STRING *value = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
        if (!type || !value)
            return;
        const int nid = OBJ_obj2nid(type);
        if (nid == NID_commonName || nid == NID_organizationName) {
            const char *bytes = reinterpret_cast<const char *>(ASN1_STRING_get0_data(value));
            const size_t length = static_cast<size_t>(ASN1_STRING_length(value));
            // ASN.1 strings carry a length and need no terminator, so strnlen bounds the search;
            // the text is cut at an embedded NUL.
            out.assign(bytes, strnlen(bytes, length));
        }
    }
}

void QXCertInfo::getUTCTime(const ASN1_TIME *time, std::string &out)
{
    out.clear();
    if (!time)
        return;
    const unsigned char *v = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    const bool generalized = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME;
    // The token writes these bytes: every digit read must be one.
    const int digits = generalized ? 8 : 6;
    // The minimum covers the date, hours and minutes: YYYYMMDDHHMM is 12 characters, YYMMDDHHMM is
    // 10. Only the date digits are checked and used.
    if (!v || length < (generalized ? 12 : 10))
        return;
    for (int i = 0; i < digits; ++i)
        if (v[i] < '0' || v[i] > '9')
            return;
    int year = 0;
    const unsigned char *rest = nullptr;
    if (generalized) {
        year = 100 * TwoDigits(v) + TwoDigits(v + 2);
        rest = v + 4;
    } else {
        const int yy = TwoDigits(v);
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        rest = v + 2;
    }
    const int month = TwoDigits(rest);
    const int day = TwoDigits(rest + 2);
    // This check is needed because two digits can still spell a month such as 13 or a day such as
    // 00.
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return;
    // Numbers are not padded: a UTCTime starting 250307 gives "2025-3-7".
    out = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
}
