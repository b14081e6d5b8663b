#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "card/SecureBytes.h"

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct ossl_provider_st OSSL_PROVIDER;

namespace emucard {

// DES, two-key 3DES, the ISO/IEC 9797-1 MACs and SHA-256 for the card,
// all from OpenSSL. Single DES lives only in OpenSSL's legacy provider,
// which is loaded into a library context of our own so that the host
// program's OpenSSL setup stays untouched.
class CardCrypto {
public:
    CardCrypto();
    ~CardCrypto();
    CardCrypto(const CardCrypto&) = delete;
    CardCrypto& operator=(const CardCrypto&) = delete;

    // False when the providers could not be loaded; every call then fails.
    bool Ready() const { return m_ready; }

    // ECB over whole blocks; nullopt on a length that is not a multiple of 8
    // or a key of the wrong size (8 bytes for DES, 16 for two-key 3DES).
    std::optional<SecureBytes> DesEcb(std::span<const uint8_t> key8, std::span<const uint8_t> in,
                                      bool encrypt) const;
    std::optional<SecureBytes> Des3Ecb(std::span<const uint8_t> key16, std::span<const uint8_t> in,
                                       bool encrypt) const;

    // Padding method 2 with a padding block always added; MAC algorithm 1
    // for an 8-byte key, algorithm 3 (retail MAC) for a 16-byte key. The
    // whole final chaining value is returned; the card compares 4 bytes.
    std::optional<std::array<uint8_t, 8>> Mac(std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv,
                                              std::span<const uint8_t> data) const;

    std::optional<std::array<uint8_t, 32>> Sha256(std::span<const uint8_t> data) const;

private:
    std::optional<SecureBytes> Ecb(const char* cipher, std::span<const uint8_t> key,
                                   std::span<const uint8_t> in, bool encrypt) const;

    OSSL_LIB_CTX* m_libctx = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    bool m_ready = false;
};

}  // namespace emucard
