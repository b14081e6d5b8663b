#pragma once

#include <cstdint>

// One component of a parsed key: a view into the parsed bytes (no copy; the
// input must outlive it).
struct DerComponent {
    uint32_t length;
    const uint8_t *value;
};

// The components of a PKCS#1 RSAPrivateKey, in order.
struct RsaKeyComponents {
    DerComponent n, e, d, p, q, dP, dQ, qInv;
};

// Reads one element and in it nine INTEGERs (version, n, e, d, p, q, dP, dQ,
// qInv), none of them empty. Every component but e loses a leading 00 sign byte. Anything after
// qInv is ignored. False for anything else; the record is then unusable.
bool ParseRsaPrivateKeyDer(const uint8_t *data, uint32_t length, RsaKeyComponents *out);
