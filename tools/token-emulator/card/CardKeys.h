#pragma once

#include <cstdint>
#include <optional>

#include "card/KeyRecords.h"
#include "card/RsaKeys.h"
#include "card/SecureBytes.h"
#include "card/Sm2Crypto.h"

namespace emucard {

class Card;

// The key types of the first model's key records, and where the key
// commands find their keys in them.
namespace keytype {
inline constexpr uint8_t kSm2Public = 0x1B;
inline constexpr uint8_t kSm2Private = 0x13;
inline constexpr uint8_t kRsaPublic = 0x2A;
inline constexpr uint8_t kRsaPrivate = 0x22;
}  // namespace keytype

// The private keys answer only once the user PIN is verified.
inline constexpr uint8_t kUserPinRef = 0x00;

// SM2 records as 84 F4 writes them: len 0F 00 51 82 00 41 04 X Y, and
// len 0F 00 64 82 00 20 d.
std::optional<Bytes> FindSm2Point(const KeyRecords& keys, uint8_t id);
std::optional<SecureBytes> FindSm2Private(const KeyRecords& keys, uint8_t id);
StatusWord PutSm2Pair(KeyRecords& keys, uint8_t id, const sm2::KeyPair& pair);

std::optional<rsa::PublicKey> FindRsaPublic(const KeyRecords& keys, uint8_t id);
std::optional<rsa::PrivateKey> FindRsaPrivate(const KeyRecords& keys, uint8_t id);
StatusWord PutRsaPublic(KeyRecords& keys, uint8_t id, const rsa::PublicKey& key);
StatusWord PutRsaPrivate(KeyRecords& keys, uint8_t id, const rsa::PrivateKey& key);
// The answer of 80 E6 2A: the public record without its first two bytes.
Bytes RsaPublicAnswer(const rsa::PublicKey& key);

// A key record written by the card itself, with the header 84 F4 gives.
StatusWord PutKey(KeyRecords& keys, uint8_t type, uint8_t id, SecureBytes value);

}  // namespace emucard
