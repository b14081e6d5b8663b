/*
 * Builds DER certificates from a few adjustable fields and turns bytes into hex, the form in which
 * the fake module's script takes them. Der() makes new keys on each call, so two calls on one
 * object give different bytes.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

// Certificates made with OpenSSL for the manager's tests, signed by a
// throw-away RSA issuer.
struct TestCertificate {
    std::string keyType = "RSA";  // "RSA", "SM2" or "EC" (P-256)
    int rsaBits = 2048;
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Test User"}};
    long serial = 0x0A1B;
    std::string notBefore = "200101000000Z";
    std::string notAfter = "491231235959Z";

    std::vector<unsigned char> Der() const
    {
        EVP_PKEY *issuer = EVP_RSA_gen(2048);
        // rsaBits counts for "RSA" only; any name other than "RSA" and "SM2" ends up as P-256.
        EVP_PKEY *key = keyType == "RSA" ? EVP_RSA_gen(rsaBits)
                        : keyType == "SM2" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509 *cert = X509_new();
        // The field holds the version less one: 2 means X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        // Two-digit years below 50 mean 20xx, so the default 491231235959Z is the end of 2049.
        ASN1_TIME_set_string(X509_getm_notBefore(cert), notBefore.c_str());
        ASN1_TIME_set_string(X509_getm_notAfter(cert), notAfter.c_str());
        X509_NAME *name = X509_get_subject_name(cert);
        for (const auto &[field, value] : subject)
            X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0);
        X509_NAME *issuerName = X509_get_issuer_name(cert);
        X509_NAME_add_entry_by_txt(issuerName, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Test CA"),
                                   -1, -1, 0);
        X509_set_pubkey(cert, key);
        // The signature covers the fields set above, so signing comes last.
        X509_sign(cert, issuer, EVP_sha256());
        unsigned char *out = nullptr;
        const int length = i2d_X509(cert, &out);
        // With a null out, i2d_X509 allocates the buffer itself; a failed encoding gives an empty
        // vector.
        std::vector<unsigned char> der(out, out + (length > 0 ? length : 0));
        OPENSSL_free(out);
        X509_free(cert);
        EVP_PKEY_free(key);
        EVP_PKEY_free(issuer);
        return der;
    }
};

inline std::string HexOf(const std::vector<unsigned char> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
