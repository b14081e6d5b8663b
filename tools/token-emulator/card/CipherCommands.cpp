// The token's SSF33 (INS 40) and SCB2 (INS 42) commands. Neither cipher is
// public: these are STAND-INS, not the real algorithms. INS 40 runs
// AES-128 under the 16 key bytes, INS 42 AES-256 under the 32, so that the
// host's framing, chaining and key handling can be checked against a
// known cipher. CLA 00 is ECB; CLA C0 is CBC from a zero IV within the one
// command.
#include <openssl/evp.h>

#include "card/Card.h"
#include "card/VendorCommands.h"

namespace emucard {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kMaxBody = 0xFF0;
constexpr uint8_t kCarriedEncrypt = 0xFD;
constexpr uint8_t kCarriedDecrypt = 0xFE;
// The usage bytes under which 84 F4 stored an imported key.
constexpr uint8_t kSsf33Usage = 0x30;
constexpr uint8_t kScb2Usage = 0x32;
constexpr size_t kStoredKeyPrefix = 2;

// Stand-in block cipher: AES in ECB or CBC (zero IV), no padding.
bool StandIn(std::span<const uint8_t> key, bool cbc, bool encrypt, std::span<const uint8_t> in, Bytes& out) {
    const EVP_CIPHER* cipher = key.size() == 16 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                                : (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    const uint8_t iv[kBlock] = {};
    out.assign(in.size() + kBlock, 0);
    int n = 0, tail = 0;
    const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), cbc ? iv : nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    (in.empty() || EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1) &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n + tail) : 0);
    return ok;
}

StatusWord Cipher(Card& card, const Apdu& apdu, Bytes& answer) {
    const size_t keyLength = apdu.ins == 0x40 ? 16 : 32;
    // Probe: 00 40 00 00 01 answers 00.
    if (apdu.cla == 0x00 && apdu.P1P2() == 0x0000 && apdu.data.empty()) {
        if (card.Options().ciphersAbsent) {
            return StatusWord{0x9090};
        }
        answer = {0x00};
        return sw::kOk;
    }
    if (card.Options().ciphersAbsent) {
        return StatusWord{0x9090};
    }
    const bool cbc = apdu.cla == 0xC0;
    bool encrypt = true;
    std::span<const uint8_t> body(apdu.data);
    SecureBytes storedKey;
    if (apdu.p1 == kCarriedEncrypt || apdu.p1 == kCarriedDecrypt) {
        encrypt = apdu.p1 == kCarriedEncrypt;
        if (body.size() < keyLength) {
            return sw::kWrongLength;
        }
        storedKey.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(keyLength));
        body = body.subspan(keyLength);
    } else {
        const uint8_t mode = apdu.p1 & 0x03;
        if (mode != 1 && mode != 2) {
            return sw::kWrongP1P2;
        }
        encrypt = mode == 1;
        const KeyRecord* record =
            card.State().keys.Find(apdu.ins == 0x40 ? kSsf33Usage : kScb2Usage, static_cast<uint8_t>(apdu.p1 >> 2));
        if (record == nullptr || record->value.size() != keyLength + kStoredKeyPrefix) {
            return StatusWord{0x9090};
        }
        storedKey.assign(record->value.begin() + kStoredKeyPrefix, record->value.end());
    }
    if (apdu.data.size() > kMaxBody || body.size() % kBlock != 0 || body.size() / kBlock != apdu.p2) {
        return sw::kWrongLength;
    }
    if (!StandIn(storedKey, cbc, encrypt, body, answer)) {
        return sw::kNoPreciseDiagnosis;
    }
    return sw::kOk;
}

}  // namespace

void RegisterCipherCommands(Card& card) {
    for (const uint8_t cla : {uint8_t{0x00}, uint8_t{0xC0}}) {
        card.Register(cla, 0x40, Cipher);
        card.Register(cla, 0x42, Cipher);
    }
}

}  // namespace emucard
