/*
 * Turns the token's public-key blob into an mbed TLS key: it checks both announced lengths against
 * the blob, reverses the numbers into the big-endian order the library imports, then completes and
 * checks the key.
 */
#include "drivers/banking/DeviceKeyBlob.h"

#include <algorithm>
#include <vector>

bool ParseDeviceKeyBlob(const uint8_t *blob, size_t size, mbedtls_rsa_context *rsa)
{
    if (!rsa || !blob || size < 2)
        return false;
    const size_t e = blob[1];
    // Six bytes surround the exponent and modulus. With E = 3, M sits at bytes 7 and 8 and the
    // modulus starts at byte 9.
    if (e == 0 || size < e + 6)
        return false;
    const size_t m = static_cast<size_t>(blob[e + 4]) << 8 | blob[e + 5];
    if (m == 0 || size - (e + 6) < m)
        return false;
    std::vector<uint8_t> exponent(blob + 2, blob + 2 + e);
    std::vector<uint8_t> modulus(blob + e + 6, blob + e + 6 + m);
    std::reverse(exponent.begin(), exponent.end());
    std::reverse(modulus.begin(), modulus.end());
    if (mbedtls_rsa_import_raw(rsa, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                               exponent.data(), exponent.size()) != 0 ||
        mbedtls_rsa_complete(rsa) != 0)
        return false;
    return mbedtls_rsa_check_pubkey(rsa) == 0;
}
