#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "card/SecureBytes.h"

namespace emucard::rsa {

// The card's RSA keys as its key records hold them; every number is
// little-endian, as the card keeps it.
//
// Public record: 00 00 'E' E e 'N' 82 Mhi Mlo n. The public-key answer is
// the record without its first two bytes.
struct PublicKey {
    SecureBytes e;
    SecureBytes n;
};

// Private record as 84 F4 writes it: 00 00 'E' E exponent (as sent) 'D' 82
// Dhi Dlo d; or, once loaded in parts, 00 00 'C' and p, q, dp, dq, qinv,
// each with a two-byte length.
struct PrivateKey {
    SecureBytes exponent;
    SecureBytes d;
    std::array<SecureBytes, 5> crt;
};

inline constexpr unsigned kMinBits = 512;
inline constexpr unsigned kMaxBits = 2048;

std::optional<PublicKey> ParsePublic(std::span<const uint8_t> value);
SecureBytes EncodePublic(const PublicKey& key);
std::optional<PrivateKey> ParsePrivate(std::span<const uint8_t> value);
SecureBytes EncodePrivate(const PrivateKey& key);

struct KeyPair {
    PublicKey publicKey;
    PrivateKey privateKey;
};
// A fresh key of that many bits with e = 65537, from OpenSSL.
std::optional<KeyPair> Generate(unsigned bits);

// Raw input^d mod n, input and result big-endian, the result as long as
// the modulus. A key loaded in parts gets d from p, q and e, and must agree
// with its other parts. nullopt for an input not below n or a key that
// does not hold together.
std::optional<SecureBytes> PrivateOperation(const PublicKey& publicKey, const PrivateKey& privateKey,
                                            std::span<const uint8_t> input);

}  // namespace emucard::rsa
