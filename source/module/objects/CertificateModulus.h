#pragma once

#include <cstdint>
#include <vector>

// The RSA modulus of a DER X.509 certificate, big-endian without leading
// zero bytes. False for an unparsable certificate or a non-RSA key.
bool ReadCertificateRsaModulus(const uint8_t *der, uint64_t length, std::vector<uint8_t> *modulus);
