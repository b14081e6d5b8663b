/*
 * Encrypts outgoing commands and decrypts incoming answers with a DES chain whose key changes from
 * block to block. ChannelWrap pads and then encrypts; ChannelUnwrap decrypts and then strips the
 * padding; both pass the bytes through when no key is given. Each call starts its chain from the
 * link key again, so one message never depends on another.
 */
#include "drivers/banking/BankingLinkCipher.h"

#include <cstring>

#include "core/SecureBuffer.h"
#include "drivers/SoftDes.h"

namespace banking_link {

namespace {

constexpr uint8_t kHandshake[] = {0x00, 0x47, 0x47, 0x4B, 0x80};
constexpr uint8_t kPadMarker = 0x80;

} // namespace

void XorBytes(uint8_t *a, const uint8_t *b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        a[i] ^= b[i];
}

void DesBlock(const uint8_t in[kBlock], const uint8_t key[kKeyLength], uint8_t out[kBlock], bool encrypt)
{
    if (encrypt)
        SoftDes(in, key, out);
    else
        SoftDesDecrypt(in, key, out);
}

void ChannelEncrypt(const uint8_t *in, uint8_t *out, const uint8_t key[kKeyLength], size_t length)
{
    uint8_t blockKey[kKeyLength];
    std::memcpy(blockKey, key, kKeyLength);
    for (size_t at = 0; at + kBlock <= length; at += kBlock) {
        // The local copy keeps input and output apart for the cipher when out is the same buffer
        // as in.
        uint8_t cipher[kBlock];
        DesBlock(in + at, blockKey, cipher, true);
        std::memcpy(out + at, cipher, kBlock);
        std::memcpy(blockKey, cipher, kBlock);
        // The XOR is with the link key, not with the previous block key, so a block's key depends
        // only on the link key and the ciphertext just before it.
        XorBytes(blockKey, key, kKeyLength);
    }
    // XORed with the last ciphertext block, this value gives back the link key, so it must not
    // stay on the stack.
    SecureWipe(blockKey, sizeof blockKey);
}

void ChannelDecrypt(const uint8_t *in, uint8_t *out, const uint8_t key[kKeyLength], size_t length)
{
    uint8_t blockKey[kKeyLength];
    std::memcpy(blockKey, key, kKeyLength);
    for (size_t at = 0; at + kBlock <= length; at += kBlock) {
        // The next key comes from the received block, read before out
        // (which may be in) is written.
        uint8_t cipher[kBlock];
        std::memcpy(cipher, in + at, kBlock);
        DesBlock(cipher, blockKey, out + at, false);
        std::memcpy(blockKey, cipher, kBlock);
        XorBytes(blockKey, key, kKeyLength);
    }
    SecureWipe(blockKey, sizeof blockKey);
}

bool ChannelWrap(const uint8_t *command, size_t length, const uint8_t *key, uint8_t *out, size_t capacity,
                 size_t *outLength)
{
    // Only the first five bytes are compared. A match goes out in clear even while a key is set,
    // so repeating the handshake does not depend on the old link key.
    const bool handshake = length >= sizeof kHandshake && std::memcmp(command, kHandshake, sizeof kHandshake) == 0;
    if (!key || handshake) {
        if (length > capacity)
            return false;
        std::memcpy(out, command, length);
        *outLength = length;
        return true;
    }
    // An aligned command gets a whole extra block of padding.
    const size_t padded = length + (kCommandBlock - length % kCommandBlock);
    if (padded > capacity)
        return false;
    std::memmove(out, command, length);
    out[length] = kPadMarker;
    std::memset(out + length + 1, 0, padded - length - 1);
    ChannelEncrypt(out, out, key, padded);
    *outLength = padded;
    return true;
}

UnwrapResult ChannelUnwrap(const uint8_t *received, size_t length, const uint8_t *key, uint8_t *out,
                           size_t capacity, size_t *outLength)
{
    // A bare two-byte status word passes here unchanged even while the link is on. Length 0 counts
    // as a multiple of 8, so with a key it ends in BadPadding.
    if (!key || length % kBlock != 0) {
        if (length > capacity)
            return UnwrapResult::TooLong;
        if (length)
            std::memmove(out, received, length);
        *outLength = length;
        return UnwrapResult::Ok;
    }
    // Decrypting aside leaves out untouched when the padding is bad or the data too long.
    SecureBuffer plain(length);
    ChannelDecrypt(received, plain.data(), key, length);
    size_t end = length;
    // Stops at the last non-zero byte, so zeros within the data survive: 01 00 80 00 00 00 00 00
    // leaves end at 3 and two data bytes, 01 00.
    while (end > 0 && plain[end - 1] == 0)
        --end;
    if (end == 0 || plain[end - 1] != kPadMarker)
        return UnwrapResult::BadPadding;
    const size_t data = end - 1;
    if (data > capacity)
        return UnwrapResult::TooLong;
    if (data)
        std::memcpy(out, plain.data(), data);
    *outLength = data;
    return UnwrapResult::Ok;
}

} // namespace banking_link
