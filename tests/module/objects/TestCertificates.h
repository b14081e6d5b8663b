/*
 * Generates a fresh RSA or P-256 key, signs a one-hour certificate with it and returns the DER
 * bytes, plus the modulus for RSA.
 */
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

// Self-signed certificates made with OpenSSL, independent of the module.
struct TestCertificate {
    std::vector<uint8_t> der;
    std::vector<uint8_t> modulus; // RSA only: big-endian, no leading zeros
};

inline TestCertificate MakeTestCertificate(bool rsa)
{
    TestCertificate out;
    EVP_PKEY *key = rsa ? EVP_RSA_gen(1024) : EVP_EC_gen("P-256");
    X509 *crt = X509_new();
    // The field counts from zero, so 2 means X.509 v3.
    X509_set_version(crt, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(crt), 7);
    X509_gmtime_adj(X509_getm_notBefore(crt), 0);
    X509_gmtime_adj(X509_getm_notAfter(crt), 3600);
    X509_NAME *name = X509_get_subject_name(crt);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("test"), -1, -1, 0);
    X509_set_issuer_name(crt, name);
    X509_set_pubkey(crt, key);
    X509_sign(crt, key, EVP_sha256());
    int length = i2d_X509(crt, nullptr);
    out.der.resize(length);
    // i2d_X509 moves the pointer past the bytes it writes, so it gets a copy of the buffer's
    // address.
    unsigned char *p = out.der.data();
    i2d_X509(crt, &p);
    if (rsa) {
        // Starting from null makes OpenSSL allocate the number, hence the BN_free below.
        BIGNUM *n = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &n);
        // A 1024-bit modulus has its top bit set, giving 128 bytes.
        out.modulus.resize(BN_num_bytes(n));
        BN_bn2bin(n, out.modulus.data());
        BN_free(n);
    }
    X509_free(crt);
    EVP_PKEY_free(key);
    return out;
}
