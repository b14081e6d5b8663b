/*
 * Encrypts and decrypts the banking token's link data one 8-byte DES block at a time, with a
 * different key for each block. Chain does the cipher work in both directions; OpenCommand strips
 * the padding after it and SealAnswer pads before it. Nothing is kept between calls, so each
 * command and each answer starts again from the link key.
 */
#include "card/BankingLink.h"

#include <algorithm>

namespace emucard {

namespace {
constexpr size_t kBlock = 8;
constexpr size_t kCommandBlock = 64;
constexpr uint8_t kMarker = 0x80;
}  // namespace

std::optional<SecureBytes> BankingLink::Chain(std::span<const uint8_t> key, std::span<const uint8_t> in,
                                              bool encrypt) const {
    if (key.size() != kBlock || in.size() % kBlock != 0) {
        return std::nullopt;
    }
    SecureBytes out;
    SecureBytes blockKey(key.begin(), key.end());
    for (size_t at = 0; at < in.size(); at += kBlock) {
        const auto block = in.subspan(at, kBlock);
        auto done = m_crypto.DesEcb(blockKey, block, encrypt);
        if (!done) {
            return std::nullopt;
        }
        // The next key is made from ciphertext in both directions: the output when encrypting, the
        // input when decrypting. Otherwise the two sides would derive different keys from the
        // second block on.
        const std::span<const uint8_t> cipher = encrypt ? std::span<const uint8_t>(*done) : block;
        for (size_t i = 0; i < kBlock; ++i) {
            blockKey[i] = cipher[i] ^ key[i];
        }
        out.insert(out.end(), done->begin(), done->end());
    }
    return out;
}

std::optional<SecureBytes> BankingLink::OpenCommand(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> wire) const {
    if (wire.empty() || wire.size() % kCommandBlock != 0) {
        return std::nullopt;
    }
    auto plain = Chain(key, wire, false);
    if (!plain) {
        return std::nullopt;
    }
    size_t end = plain->size();
    while (end > 0 && (*plain)[end - 1] == 0) {
        --end;
    }
    // The padding is one 80 and zeros, at most one block of 64.
    if (end == 0 || (*plain)[end - 1] != kMarker || plain->size() - (end - 1) > kCommandBlock) {
        return std::nullopt;
    }
    plain->resize(end - 1);
    return plain;
}

std::optional<SecureBytes> BankingLink::SealAnswer(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> plain) const {
    SecureBytes padded(plain.begin(), plain.end());
    // The marker is added even to whole blocks: 8 bytes become 16.
    padded.push_back(kMarker);
    while (padded.size() % kBlock != 0) {
        padded.push_back(0);
    }
    return Chain(key, padded, true);
}

}  // namespace emucard
