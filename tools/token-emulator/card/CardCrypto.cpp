/*
 * Wraps OpenSSL for DES, two-key triple DES, a DES-based MAC and SHA-256. The constructor loads
 * the providers into a library context of its own, and m_ready records whether both loaded. DesEcb
 * and Des3Ecb check the key length and pass on to Ecb, and Mac is built from DesEcb calls. If a
 * provider is missing, the object still exists but its operations return nullopt.
 */
#include "card/CardCrypto.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace emucard {

namespace {

// Lets unique_ptr release the context on each early return in Ecb.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

}  // namespace

CardCrypto::CardCrypto() {
    m_libctx = OSSL_LIB_CTX_new();
    if (m_libctx == nullptr) {
        return;
    }
    m_default = OSSL_PROVIDER_load(m_libctx, "default");
    // OpenSSL keeps single DES in the legacy provider, while triple DES and SHA-256 come from the
    // default one, so both are needed. The separate context leaves the process-wide default
    // context unchanged.
    m_legacy = OSSL_PROVIDER_load(m_libctx, "legacy");
    m_ready = m_default != nullptr && m_legacy != nullptr;
}

CardCrypto::~CardCrypto() {
    if (m_legacy != nullptr) {
        OSSL_PROVIDER_unload(m_legacy);
    }
    if (m_default != nullptr) {
        OSSL_PROVIDER_unload(m_default);
    }
    // Comes after the unloads, since the providers live in this context. Freeing a null context
    // does nothing, which covers a failed constructor.
    OSSL_LIB_CTX_free(m_libctx);
}

std::optional<SecureBytes> CardCrypto::Ecb(const char* cipherName, std::span<const uint8_t> key,
                                           std::span<const uint8_t> in, bool encrypt) const {
    // Padding is switched off below, so a partial block could not be finished.
    if (!m_ready || in.size() % 8 != 0) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(m_libctx, cipherName, nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // OpenSSL takes a bare key pointer and reads as many bytes as the cipher needs, so the span's
    // length must match first.
    if (!cipher || !ctx || static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size()) {
        return std::nullopt;
    }
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::nullopt;
    }
    // One spare block gives EVP_CipherUpdate the room it may need; the buffer is cut to the bytes
    // written afterwards.
    SecureBytes out(in.size() + 8);
    int written = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

std::optional<SecureBytes> CardCrypto::DesEcb(std::span<const uint8_t> key8, std::span<const uint8_t> in,
                                              bool encrypt) const {
    if (key8.size() != 8) {
        return std::nullopt;
    }
    return Ecb("DES-ECB", key8, in, encrypt);
}

std::optional<SecureBytes> CardCrypto::Des3Ecb(std::span<const uint8_t> key16, std::span<const uint8_t> in,
                                               bool encrypt) const {
    if (key16.size() != 16) {
        return std::nullopt;
    }
    return Ecb("DES-EDE-ECB", key16, in, encrypt);
}

// Chains DES over the padded data, starting from iv, and returns the last block. A 16-byte key
// adds a final step, as in the retail MAC: decrypt that block with the second half, then encrypt
// with the first.
std::optional<std::array<uint8_t, 8>> CardCrypto::Mac(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                      std::span<const uint8_t> data) const {
    if ((key.size() != 8 && key.size() != 16) || iv.size() != 8) {
        return std::nullopt;
    }
    SecureBytes padded(data.begin(), data.end());
    // The 80 is added even to whole blocks: 8 data bytes become 16, and empty data still gives one
    // block to encrypt.
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) {
        padded.push_back(0x00);
    }
    const auto k1 = key.first(8);
    std::array<uint8_t, 8> chain{};
    std::copy(iv.begin(), iv.end(), chain.begin());
    for (size_t pos = 0; pos < padded.size(); pos += 8) {
        uint8_t block[8];
        for (size_t i = 0; i < 8; ++i) {
            block[i] = static_cast<uint8_t>(chain[i] ^ padded[pos + i]);
        }
        auto enc = DesEcb(k1, block, true);
        if (!enc) {
            return std::nullopt;
        }
        std::copy(enc->begin(), enc->end(), chain.begin());
    }
    if (key.size() == 16) {
        auto dec = DesEcb(key.subspan(8, 8), chain, false);
        if (!dec) {
            return std::nullopt;
        }
        auto enc = DesEcb(k1, *dec, true);
        if (!enc) {
            return std::nullopt;
        }
        std::copy(enc->begin(), enc->end(), chain.begin());
    }
    return chain;
}

std::optional<std::array<uint8_t, 32>> CardCrypto::Sha256(std::span<const uint8_t> data) const {
    if (!m_ready) {
        return std::nullopt;
    }
    std::array<uint8_t, 32> digest{};
    size_t length = 0;
    // The digest is fetched from this object's own context, so it depends on the provider loaded
    // in the constructor.
    if (EVP_Q_digest(m_libctx, "SHA256", nullptr, data.data(), data.size(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace emucard
