#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "card/SecureBytes.h"

namespace emucard {

// The card's SM2 and SM3, all from OpenSSL. Points are X || Y (64 bytes,
// no 04), private values 32 bytes, signatures r || s (64 bytes), and the
// ciphertext C1 || C3 || C2 with C1 as X || Y.
namespace sm2 {

inline constexpr size_t kPointLength = 64;
inline constexpr size_t kPrivateLength = 32;
inline constexpr size_t kSignatureLength = 64;
inline constexpr size_t kCipherOverhead = 96;  // C1 and C3

struct KeyPair {
    SecureBytes privateValue;
    Bytes point;
};

std::optional<KeyPair> Generate();
// The public point of a private value; nullopt for a value outside the group.
std::optional<Bytes> PointOf(std::span<const uint8_t> privateValue);

std::optional<Bytes> Encrypt(std::span<const uint8_t> point, std::span<const uint8_t> plain);
// nullopt when the ciphertext does not check.
std::optional<SecureBytes> Decrypt(std::span<const uint8_t> privateValue, std::span<const uint8_t> cipher);

// Over e as given: the card hashes nothing here.
std::optional<Bytes> SignHash(std::span<const uint8_t> privateValue, std::span<const uint8_t> e);
bool VerifyHash(std::span<const uint8_t> point, std::span<const uint8_t> e, std::span<const uint8_t> signature);

std::optional<std::array<uint8_t, 32>> Sm3(std::span<const uint8_t> data);

}  // namespace sm2

}  // namespace emucard
