#pragma once

#include <cstddef>
#include <cstdint>

// The banking token's link encryption: single DES over 8-byte blocks with
// the key chained through the ciphertext (block i + 1 is keyed with
// ciphertext block i XOR the link key). Commands are padded with 80 and
// zeros to a multiple of 64 bytes; answers that are a multiple of 8 bytes
// are decrypted and their 80 00... padding removed.
namespace banking_link {

inline constexpr size_t kKeyLength = 8;
inline constexpr size_t kBlock = 8;
inline constexpr size_t kCommandBlock = 64;

// a[i] ^= b[i].
void XorBytes(uint8_t *a, const uint8_t *b, size_t length);
// One single-DES ECB block under key, with a fresh key schedule.
void DesBlock(const uint8_t in[kBlock], const uint8_t key[kKeyLength], uint8_t out[kBlock], bool encrypt);
// Whole 8-byte blocks of length (a trailing part block is left alone); in
// and out may be the same buffer.
void ChannelEncrypt(const uint8_t *in, uint8_t *out, const uint8_t key[kKeyLength], size_t length);
void ChannelDecrypt(const uint8_t *in, uint8_t *out, const uint8_t key[kKeyLength], size_t length);

// The bytes that go on the wire for a command: unchanged while the link is
// off (key null) and for the handshake command, else padded and encrypted.
// False when they would not fit capacity.
bool ChannelWrap(const uint8_t *command, size_t length, const uint8_t *key, uint8_t *out, size_t capacity,
                 size_t *outLength);

enum class UnwrapResult {
    Ok,
    BadPadding, // no 80 marker after the data
    TooLong,    // the plain answer does not fit capacity
};
// The plain answer of what the token sent: unchanged while the link is off
// (key null) or when the length is not a multiple of 8, else decrypted and
// stripped of its padding.
UnwrapResult ChannelUnwrap(const uint8_t *received, size_t length, const uint8_t *key, uint8_t *out,
                           size_t capacity, size_t *outLength);

} // namespace banking_link
