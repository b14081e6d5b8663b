/*
 * Parses a DER certificate with Mbed TLS and copies the modulus of its RSA key into the caller's
 * vector.
 */
#include "objects/CertificateModulus.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

namespace {

// Ties the parsed certificate to a scope, so the early returns below still free it. Copying is
// deleted because two holders would free the same buffers.
class CertificateHolder {
public:
    CertificateHolder() { mbedtls_x509_crt_init(&crt_); }
    ~CertificateHolder() { mbedtls_x509_crt_free(&crt_); }
    CertificateHolder(const CertificateHolder &) = delete;
    CertificateHolder &operator=(const CertificateHolder &) = delete;
    mbedtls_x509_crt *Get() { return &crt_; }

private:
    mbedtls_x509_crt crt_;
};

} // namespace

bool ReadCertificateRsaModulus(const uint8_t *der, uint64_t length, std::vector<uint8_t> *modulus)
{
    if (!der || length == 0 || !modulus)
        return false;
    CertificateHolder crt;
    if (mbedtls_x509_crt_parse_der(crt.Get(), der, length) != 0)
        return false;
    if (mbedtls_pk_get_type(&crt.Get()->pk) != MBEDTLS_PK_RSA)
        return false;
    const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(crt.Get()->pk);
    mbedtls_mpi n;
    mbedtls_mpi_init(&n);
    // The cast is there because the export takes a non-const context; the null outputs are key
    // parts not asked for.
    bool ok = mbedtls_rsa_export(const_cast<mbedtls_rsa_context *>(rsa), &n, nullptr, nullptr, nullptr, nullptr) == 0;
    if (ok) {
        // The size leaves out leading zeros: a 2048-bit modulus gives 256 bytes, although DER
        // stores 257.
        modulus->assign(mbedtls_mpi_size(&n), 0);
        ok = !modulus->empty() && mbedtls_mpi_write_binary(&n, modulus->data(), modulus->size()) == 0;
    }
    mbedtls_mpi_free(&n);
    return ok;
}
