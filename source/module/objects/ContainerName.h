#pragma once

#include <cstdint>

// Container names made by the module: the SHA-1 of the given bytes as 40
// upper-case hexadecimal digits and a zero byte (41 bytes). Keys name it from
// their CKA_ID, certificates from their CKA_ID or their RSA modulus, so that
// a certificate and its keys meet in one container.
constexpr uint32_t kContainerNameLength = 41;

// False when the hexadecimal conversion fails.
bool DeriveContainerName(const uint8_t *data, uint32_t length, uint8_t (&name)[kContainerNameLength]);
