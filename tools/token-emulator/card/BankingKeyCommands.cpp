// The banking card's key commands: RSA and SM2 key pairs in key ids 02 to
// 09, signatures over a hash given or hashed on the card (a document, or
// the texts of a file document, which the card "shows" and signs once its
// OK key is pressed), RSA decipherment, and the SM2 public-key commands.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "card/BankingPinCommands.h"
#include "card/Card.h"
#include "card/CardKeys.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

constexpr uint8_t kBankingRsaPrivate = 0x23;
constexpr uint8_t kBankingRsaPublic = 0x2B;
constexpr uint8_t kUserPinRef = 0x11;
// Answered in place of a result that waits for the user's confirmation; the host gets the result
// with a later fetch command.
constexpr uint16_t kConfirm = 0x9001;
constexpr size_t kMaxHashValue = 64;
// The array also holds a terminating zero, so ZValue copies 16 bytes and not sizeof.
constexpr uint8_t kSm2Id[] = "1234567812345678";

const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// What a chain of 90 80 or 90 83 pieces has gathered.
struct Chain {
    SecureBytes data;
    // Set once the closing command has produced a hash. The data stays until the next piece
    // arrives, and Append then starts afresh.
    bool closed = false;
    bool document = false;  // the signature then waits for the OK key
};

// Gives the current environment only if P1 and template match and a key was named, so callers may
// use env->key without a test of their own. The algorithm may still be absent. The pointer leads
// into the card's session, so use it within the command and don't keep it.
const SecurityEnvironment* Environment(Card& card, uint8_t p1, uint8_t templ) {
    const auto& env = card.Security().Keys().environment;
    if (!env || env->p1 != p1 || env->templ != templ || !env->key) {
        return nullptr;
    }
    return &*env;
}

bool Verified(Card& card) { return card.Security().IsVerified(kUserPinRef); }

std::optional<Bytes> Sha256(std::span<const uint8_t> data) {
    Bytes out(32);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    return out;
}

// Z of the signer: SM3(ENTL || ID || a || b || xG || yG || xA || yA).
std::optional<Bytes> ZValue(std::span<const uint8_t> point) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    // ENTL is the identity's length in bits, high byte first: 16 characters make 128, or 00 80.
    Bytes input = {0x00, 0x80};
    input.insert(input.end(), kSm2Id, kSm2Id + 16);
    bool ok = group && p && a && b && x && y && EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr) == 1;
    if (ok) {
        for (BIGNUM* n : {a, b, x, y}) {
            Bytes field(32);
            // Padded to the full 32 bytes: a number with a leading zero byte would otherwise come
            // out shorter and shift all that follows it in the hash.
            BN_bn2binpad(n, field.data(), 32);
            input.insert(input.end(), field.begin(), field.end());
        }
        // The point must come as bare xA || yA, without the 04 that marks an uncompressed point,
        // or Z no longer matches the one the verifier computes.
        input.insert(input.end(), point.begin(), point.end());
    }
    // The OpenSSL free functions accept null, so a failed allocation takes this same path and
    // needs no cleanup of its own.
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    EC_GROUP_free(group);
    if (!ok) {
        return std::nullopt;
    }
    const auto z = sm2::Sm3(input);
    if (!z) {
        return std::nullopt;
    }
    return Bytes(z->begin(), z->end());
}

// The Base64 alphabet's decoding, "=" padding only at the end.
std::optional<Bytes> DecodeBase64(std::span<const uint8_t> text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Empty text passes and decodes to an empty value; TextChain refuses that itself.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    for (size_t at = 0; at < text.size(); at += 4) {
        uint32_t group = 0;
        int pad = 0;
        for (size_t i = 0; i < 4; ++i) {
            const char c = static_cast<char>(text[at + i]);
            // Padding counts only in the third and fourth place of the last group. Elsewhere the
            // sign falls through to the alphabet lookup, which doesn't know it, and the text is
            // refused.
            if (c == '=' && at + 4 == text.size() && i >= 2) {
                ++pad;
                group <<= 6;
                continue;
            }
            // strchr also finds the terminating zero of the alphabet, so a zero byte has to be
            // kept away from it or it would decode as value 64.
            const char* hit = c ? std::strchr(kAlphabet, c) : nullptr;
            // A letter after padding, as in TQ=A, is refused as well.
            if (!hit || pad) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<uint32_t>(hit - kAlphabet);
        }
        // Each pad drops one byte. TWE= gives the 24 bits 4D 61 00 with one pad, so 4D and 61 are
        // written and the last byte is left out.
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(group >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(group));
    }
    return out;
}

// PKCS#1 v1.5 type 1 around the DigestInfo of the algorithm, signed raw.
std::optional<Bytes> RsaSign(Card& card, uint8_t id, uint8_t algorithm, std::span<const uint8_t> hash) {
    // Both halves are needed: the modulus gives the block size, and the private operation takes
    // the pair. Every nullopt from here, whether for a missing key, an unknown algorithm or too
    // long a hash, reaches the host as kReferenceNotFound through Signature.
    const auto publicKey = FindRsaPublic(card.State().keys, id);
    const auto privateKey = FindRsaPrivate(card.State().keys, id);
    if (!publicKey || !privateKey) {
        return std::nullopt;
    }
    Bytes info;
    switch (algorithm) {
    case 0x32:
        info.assign(std::begin(kMd5Prefix), std::end(kMd5Prefix));
        break;
    case 0x12:
        info.assign(std::begin(kSha1Prefix), std::end(kSha1Prefix));
        break;
    case 0xF2:
        info.assign(std::begin(kSha256Prefix), std::end(kSha256Prefix));
        break;
    // No prefix for this algorithm: the hash given by the host goes into the block as it is.
    case 0x72:
        break;
    default:
        return std::nullopt;
    }
    info.insert(info.end(), hash.begin(), hash.end());
    const size_t k = publicKey->n.size();
    // The 11 bytes are 00 01, at least eight FF and the 00 before the info. A 2048-bit key has k =
    // 256 and so takes up to 245 bytes.
    if (info.size() + 11 > k) {
        return std::nullopt;
    }
    SecureBytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // The block starts out all FF, so only the fixed bytes are set. With k = 256 and a SHA-256
    // info of 19 + 32 = 51 bytes, this zero lands at 204 and the FF run covers 2 to 203.
    block[k - info.size() - 1] = 0x00;
    std::copy(info.begin(), info.end(), block.end() - static_cast<std::ptrdiff_t>(info.size()));
    const auto signature = rsa::PrivateOperation(*publicKey, *privateKey, block);
    if (!signature) {
        return std::nullopt;
    }
    return Bytes(signature->begin(), signature->end());
}

// Carries the state that outlasts one command. Hash, HashChain and TextChain leave a hash in the
// card's key session, and Signature or Verify reads it from there under the environment set
// before. Results that may not go out yet are parked in BankingSecrets until FetchSignature or
// FetchDecipher collects them. The object keeps only references to data and secrets, so both must
// outlive it.
class BankingKeys {
public:
    BankingKeys(BankingData& data, BankingSecrets& secrets) : data_(data), secrets_(secrets) {}

    // 00 46 00 00: an RSA pair under MSE 01 B8 [84 02 id 23], an SM2 pair
    // under [83 02 id 1B]. 00 46 01..05 and 0B, 0D load an RSA key in parts
    // under [84 02 id 23] and [83 02 id 2B].
    StatusWord Generate(Card& card, const Apdu& apdu, Bytes& answer) {
        // Loading in parts has its own P1 values and its own checks, so it branches off before an
        // environment for generation is demanded.
        if (apdu.p1 != 0x00) {
            return LoadRsaKeyPart(card, apdu, kBankingRsaPublic, kBankingRsaPrivate);
        }
        const SecurityEnvironment* env = Environment(card, 0x01, 0xB8);
        if (apdu.P1P2() != 0 || env == nullptr) {
            // P1 is zero by now, so only P2 can be wrong, and a missing environment is reported
            // ahead of it.
            return env ? sw::kWrongP1P2 : sw::kConditionsNotSatisfied;
        }
        KeyRecords& keys = card.State().keys;
        if (env->key->type == kBankingRsaPrivate && env->key->privateReference) {
            // 08 00 reads as 2048. Data of another length gives 0, which the next test refuses
            // along with all sizes but 1024 and 2048.
            const unsigned bits = apdu.data.size() == 2 ? static_cast<unsigned>(apdu.data[0] << 8 | apdu.data[1]) : 0;
            if (bits != 1024 && bits != 2048) {
                return sw::kWrongData;
            }
            const auto pair = rsa::Generate(bits);
            if (!pair) {
                return sw::kNoPreciseDiagnosis;
            }
            if (const StatusWord put = PutRsaPrivate(keys, env->key->id, pair->privateKey); !put.IsOk()) {
                return put;
            }
            if (const StatusWord put = PutRsaPublic(keys, env->key->id, pair->publicKey); !put.IsOk()) {
                return put;
            }
            answer = RsaPublicAnswer(pair->publicKey);
            return sw::kOk;
        }
        // The environment must name the public half for SM2, while RSA above asks for the private
        // one; other combinations fall to the refusal at the end.
        if (env->key->type == keytype::kSm2Public && !env->key->privateReference) {
            if (apdu.data.size() != 2 || apdu.data[0] != 0x01 || apdu.data[1] != 0x00) {
                return sw::kWrongData;
            }
            const auto pair = sm2::Generate();
            if (!pair) {
                return sw::kNoPreciseDiagnosis;
            }
            if (const StatusWord put = PutSm2Pair(keys, env->key->id, *pair); !put.IsOk()) {
                return put;
            }
            answer = pair->point;
            return sw::kOk;
        }
        return sw::kConditionsNotSatisfied;
    }

    // 80 E6: 2F 01 the device key, 2A / 2B id an RSA public key, 1B id an
    // SM2 point as its record.
    StatusWord ReadKey(Card& card, const Apdu& apdu, Bytes& answer) {
        const KeyRecords& keys = card.State().keys;
        switch (apdu.p1) {
        case 0x2F:
            if (apdu.p2 != 0x01 || data_.deviceKeyBlob.empty()) {
                return sw::kWrongP1P2;
            }
            return Card::AnswerWithLe(apdu, data_.deviceKeyBlob, answer);
        // Both values of P1 lead to the same public key and the same answer.
        case 0x2A:
        case kBankingRsaPublic: {
            const auto key = FindRsaPublic(keys, apdu.p2);
            if (!key) {
                return sw::kReferenceNotFound;
            }
            return Card::AnswerWithLe(apdu, RsaPublicAnswer(*key), answer);
        }
        case keytype::kSm2Public: {
            const auto point = FindSm2Point(keys, apdu.p2);
            if (!point) {
                return sw::kReferenceNotFound;
            }
            Bytes record = {0x51, 0x82, 0x00, 0x41, 0x04};
            record.insert(record.end(), point->begin(), point->end());
            return Card::AnswerWithLe(apdu, record, answer);
        }
        default:
            return sw::kWrongP1P2;
        }
    }

    // Class 10 marks a piece with more to follow. Only the two gathering commands accept it; the
    // others work on a single command and refuse it. An unknown P1 P2 is reported as such in
    // either class.
    StatusWord Pso(Card& card, const Apdu& apdu, Bytes& answer) {
        const bool chained = apdu.cla == 0x10;
        switch (apdu.P1P2()) {
        case 0x9081:
            return chained ? sw::kClaNotSupported : Hash(card, apdu);
        case 0x9080:
            return HashChain(card, apdu, chained, answer);
        case 0x9083:
            return TextChain(card, apdu, chained);
        case 0x9E00:
            return chained ? sw::kClaNotSupported : Signature(card, apdu, answer);
        case 0x8086:
            return chained ? sw::kClaNotSupported : Decipher(card, apdu, answer);
        case 0x8680:
            return chained ? sw::kClaNotSupported : Encipher(card, apdu, answer);
        case 0x00A8:
            return chained ? sw::kClaNotSupported : Verify(card, apdu);
        default:
            return sw::kWrongP1P2;
        }
    }

    // 80 38 00 00: the signature the OK key released, once.
    StatusWord FetchSignature(const Apdu& apdu, Bytes& answer) {
        // A held signature isn't enough: the confirmation status must also be 01 when the host
        // asks.
        if (apdu.P1P2() != 0 || !secrets_.heldSignature || secrets_.confirm.status != 0x01) {
            return sw::kConditionsNotSatisfied;
        }
        answer = std::move(*secrets_.heldSignature);
        // Moving out of the optional leaves it engaged, so without the reset a second fetch would
        // succeed with a moved-from signature.
        secrets_.heldSignature.reset();
        return sw::kOk;
    }

    // 80 5E 00 00: a decipherment that waited for the user PIN.
    StatusWord FetchDecipher(Card& card, const Apdu& apdu, Bytes& answer) {
        if (apdu.P1P2() != 0) {
            return sw::kWrongP1P2;
        }
        // Nothing held and no PIN give the same status. The held result isn't dropped here, so the
        // host can verify the PIN and ask again.
        if (!secrets_.heldDecipher || !Verified(card)) {
            return sw::kSecurityNotSatisfied;
        }
        answer.assign(secrets_.heldDecipher->begin(), secrets_.heldDecipher->end());
        secrets_.heldDecipher.reset();
        return sw::kOk;
    }

    void ResetChain() { chain_ = Chain{}; }

private:
    StatusWord Hash(Card& card, const Apdu& apdu) {
        const auto& env = card.Security().Keys().environment;
        // Only the template is checked, not P1 or the key, because a given hash serves both
        // Signature (P1 41) and Verify (P1 81).
        if (!env || env->templ != 0xB6) {
            return sw::kConditionsNotSatisfied;
        }
        if (apdu.data.empty() || apdu.data.size() > kMaxHashValue) {
            return sw::kWrongLength;
        }
        card.Security().Keys().hash = apdu.data;
        // Drops the document mark too. Otherwise a hash given by the host after a hashed document
        // would be held for the OK key as if it were that document.
        chain_ = Chain{};
        return sw::kOk;
    }

    // Adds a piece, starting a new chain if the last one was closed. The limit is tested before
    // the insert, so a piece that is too long returns false and leaves the gathered data as it
    // was.
    bool Append(const Apdu& apdu) {
        if (chain_.closed) {
            chain_ = Chain{};
        }
        if (chain_.data.size() + apdu.data.size() > KeySession::kMaxHashInput) {
            return false;
        }
        chain_.data.insert(chain_.data.end(), apdu.data.begin(), apdu.data.end());
        return true;
    }

    // 10 / 00 2A 90 80: the document (SM2: Z and the document) hashed here;
    // or, after MSE 01 AA, the end of an on-card SM3 fed by 10 2D.
    StatusWord HashChain(Card& card, const Apdu& apdu, bool chained, Bytes& answer) {
        KeySession& session = card.Security().Keys();
        // A running on-card SM3 takes precedence and needs no environment. Its digest goes
        // straight to the host; chain_ and the session's hash aren't touched.
        if (!chained && session.hashing) {
            session.hashInput.insert(session.hashInput.end(), apdu.data.begin(), apdu.data.end());
            const auto digest = sm2::Sm3(session.hashInput);
            // The SM3 state is cleared before the digest is examined, so a failure doesn't leave
            // the session hashing.
            session.hashing = false;
            session.hashInput.clear();
            if (!digest) {
                return sw::kNoPreciseDiagnosis;
            }
            return Card::AnswerWithLe(apdu, *digest, answer);
        }
        const SecurityEnvironment* env = Environment(card, 0x41, 0xB6);
        // Narrower than what RsaSign accepts: a chain is hashed on the card with SHA-256 for F2 or
        // SM3 for 52, and there is no other hash to choose here.
        if (env == nullptr || !env->algorithm || (*env->algorithm != 0xF2 && *env->algorithm != 0x52)) {
            return sw::kConditionsNotSatisfied;
        }
        // The closing command's data belongs to the document too. Pieces of 200 and 200 bytes
        // closed by 50 are hashed as 450, and a single 00 2A 90 80 is a whole document.
        if (!Append(apdu)) {
            return sw::kNotEnoughSpace;
        }
        if (chained) {
            return sw::kOk;
        }
        std::optional<Bytes> digest;
        if (*env->algorithm == 0xF2) {
            digest = Sha256(chain_.data);
        } else if (const auto sm3 = sm2::Sm3(chain_.data)) {
            digest = Bytes(sm3->begin(), sm3->end());
        }
        if (!digest) {
            return sw::kNoPreciseDiagnosis;
        }
        // Replaces a hash set earlier; Signature picks it up from the session and doesn't see the
        // document itself.
        card.Security().Keys().hash.assign(digest->begin(), digest->end());
        chain_.closed = true;
        chain_.document = true;
        return sw::kOk;
    }

    // 10 2A 90 83 pieces of K||V, closed by 00 2A 90 83 Base64(V): the card
    // signs SM3(Z || V).
    StatusWord TextChain(Card& card, const Apdu& apdu, bool chained) {
        const SecurityEnvironment* env = Environment(card, 0x41, 0xB6);
        // An absent algorithm compares unequal to 52, so it needs no separate test.
        if (env == nullptr || env->algorithm != 0x52) {
            return sw::kConditionsNotSatisfied;
        }
        if (chained) {
            return Append(apdu) ? sw::kOk : sw::kNotEnoughSpace;
        }
        // The closing data isn't appended to the chain. It alone yields V for the hash; the pieces
        // gathered before it go to lastText.
        const auto value = DecodeBase64(apdu.data);
        // The environment is set up for signing, but Z needs the signer's public point, so it is
        // looked up under the same key id.
        const auto point = FindSm2Point(card.State().keys, env->key->id);
        if (!value || value->empty()) {
            return sw::kWrongData;
        }
        if (!point) {
            return sw::kReferenceNotFound;
        }
        auto z = ZValue(Bytes(point->begin(), point->end()));
        if (!z) {
            return sw::kNoPreciseDiagnosis;
        }
        // Written only after the value, the point and Z are in hand, so a command refused for one
        // of them leaves the previous text and value in place.
        secrets_.lastText.assign(chain_.data.begin(), chain_.data.end());
        secrets_.lastDecodedValue = *value;
        z->insert(z->end(), value->begin(), value->end());
        const auto e = sm2::Sm3(*z);
        if (!e) {
            return sw::kNoPreciseDiagnosis;
        }
        card.Security().Keys().hash.assign(e->begin(), e->end());
        chain_.closed = true;
        chain_.document = true;
        return sw::kOk;
    }

    // 00 2A 9E 00 under MSE 41 B6 [80 01 alg 84 02 id 23|13].
    StatusWord Signature(Card& card, const Apdu& apdu, Bytes& answer) {
        const SecurityEnvironment* env = Environment(card, 0x41, 0xB6);
        const SecureBytes& hash = card.Security().Keys().hash;
        // The hash has to be there before the PIN is looked at. When the PIN or the key then
        // fails, hash and chain remain, so the host can verify the PIN and repeat the command
        // without sending the document again.
        if (env == nullptr || !env->algorithm || hash.empty()) {
            return sw::kConditionsNotSatisfied;
        }
        if (!Verified(card)) {
            return sw::kSecurityNotSatisfied;
        }
        std::optional<Bytes> signature;
        if (env->key->type == kBankingRsaPrivate) {
            signature = RsaSign(card, env->key->id, *env->algorithm, hash);
        } else if (env->key->type == keytype::kSm2Private && *env->algorithm == 0x52) {
            if (const auto d = FindSm2Private(card.State().keys, env->key->id)) {
                signature = sm2::SignHash(*d, hash);
            }
        }
        if (!signature) {
            return sw::kReferenceNotFound;
        }
        // Read before the chain is reset, which would turn the mark off. Clearing the hash as well
        // means one hash gives one signature; the local reference named hash is empty from there
        // on.
        const bool document = chain_.document;
        chain_ = Chain{};
        card.Security().Keys().hash.clear();
        // A document always waits for confirmation, a hash given by the host only when the
        // confirmation setting asks for it.
        if (document || secrets_.confirm.Asks("sign")) {
            // The lambda has its own copy of the signature but uses this object through this, so
            // the object must still exist when it runs. Only then does heldSignature get this
            // signature for FetchSignature.
            secrets_.confirm.Hold([this, signature = *signature] {
                secrets_.heldSignature = signature;
                return sw::kOk;
            });
            return StatusWord{kConfirm};
        }
        return Card::AnswerWithLe(apdu, *signature, answer);
    }

    // 00 2A 80 86: an RSA block under MSE 81 B8 [80 01 80 84 02 id 23],
    // answered whole; or SM2 (04 || C1 || C3 || C2) under [80 01 C0 84 02
    // id 13].
    StatusWord Decipher(Card& card, const Apdu& apdu, Bytes& answer) {
        const SecurityEnvironment* env = Environment(card, 0x81, 0xB8);
        if (env == nullptr || !env->algorithm) {
            return sw::kConditionsNotSatisfied;
        }
        const KeyRecords& keys = card.State().keys;
        if (*env->algorithm == 0xC0 && env->key->type == keytype::kSm2Private) {
            // SM2 checks the PIN before it touches the key and holds nothing back. RSA below
            // computes first and keeps the result.
            if (!Verified(card)) {
                return sw::kSecurityNotSatisfied;
            }
            const auto d = FindSm2Private(keys, env->key->id);
            if (!d) {
                return sw::kReferenceNotFound;
            }
            // Beyond the leading 04 and the fixed overhead at least one byte must remain, so a
            // cipher of an empty text is refused.
            if (apdu.data.size() <= 1 + sm2::kCipherOverhead || apdu.data[0] != 0x04) {
                return sw::kWrongData;
            }
            const auto plain = sm2::Decrypt(*d, std::span<const uint8_t>(apdu.data).subspan(1));
            if (!plain) {
                return sw::kWrongData;
            }
            answer.assign(plain->begin(), plain->end());
            return sw::kOk;
        }
        if (*env->algorithm != 0x80 || env->key->type != kBankingRsaPrivate) {
            return sw::kConditionsNotSatisfied;
        }
        const auto publicKey = FindRsaPublic(keys, env->key->id);
        const auto privateKey = FindRsaPrivate(keys, env->key->id);
        if (!publicKey || !privateKey) {
            return sw::kReferenceNotFound;
        }
        // The raw operation works on one block, so the data must be exactly as long as the
        // modulus, 256 bytes for a 2048-bit key.
        if (apdu.data.size() != publicKey->n.size()) {
            return sw::kWrongLength;
        }
        auto result = rsa::PrivateOperation(*publicKey, *privateKey, apdu.data);
        if (!result) {
            return sw::kWrongData;
        }
        if (!Verified(card)) {
            // The result is kept although the command fails: after verifying the PIN the host
            // collects it with 80 5E and needn't send the block again.
            secrets_.heldDecipher = std::move(*result);
            return sw::kSecurityNotSatisfied;
        }
        if (secrets_.confirm.Asks("decipher")) {
            // Once run, this parks the result for 80 5E and returns the same status as the path
            // without a PIN, which also goes with a held result.
            secrets_.confirm.Hold([this, result = *result] {
                secrets_.heldDecipher = result;
                return sw::kSecurityNotSatisfied;
            });
            return StatusWord{kConfirm};
        }
        answer.assign(result->begin(), result->end());
        return sw::kOk;
    }

    // 00 2A 86 80 under MSE 41 B8 [80 01 C0 83 02 id 1B]: 04 || C1 || C3 || C2.
    StatusWord Encipher(Card& card, const Apdu& apdu, Bytes& answer) {
        const SecurityEnvironment* env = Environment(card, 0x41, 0xB8);
        // Only the public half is used, so no PIN is asked for.
        if (env == nullptr || env->algorithm != 0xC0 || env->key->type != keytype::kSm2Public) {
            return sw::kConditionsNotSatisfied;
        }
        const auto point = FindSm2Point(card.State().keys, env->key->id);
        if (!point) {
            return sw::kReferenceNotFound;
        }
        if (apdu.data.empty() || apdu.data.size() > 512) {
            return sw::kWrongData;
        }
        const auto cipher = sm2::Encrypt(*point, apdu.data);
        if (!cipher) {
            return sw::kNoPreciseDiagnosis;
        }
        // Decipher expects this 04 in front and strips it before decrypting, so the answer can be
        // sent back to it unchanged.
        answer.assign(1, 0x04);
        answer.insert(answer.end(), cipher->begin(), cipher->end());
        return sw::kOk;
    }

    // 00 2A 00 A8 9E len signature under MSE 81 B6 [80 01 52 83 02 id 1B].
    StatusWord Verify(Card& card, const Apdu& apdu) {
        const SecurityEnvironment* env = Environment(card, 0x81, 0xB6);
        // Unlike Signature, this leaves the hash in place, so several signatures can be checked
        // against one hash.
        const SecureBytes& e = card.Security().Keys().hash;
        if (env == nullptr || env->algorithm != 0x52 || env->key->type != keytype::kSm2Public || e.empty()) {
            return sw::kConditionsNotSatisfied;
        }
        const std::span<const uint8_t> data(apdu.data);
        // The size is tested first, so both bytes exist and the subtraction can't wrap. A 64-byte
        // signature comes as 66 bytes with 40 as its length.
        if (data.size() < 2 || data[0] != 0x9E || data[1] != data.size() - 2) {
            return sw::kWrongData;
        }
        const auto point = FindSm2Point(card.State().keys, env->key->id);
        if (!point) {
            return sw::kReferenceNotFound;
        }
        return sm2::VerifyHash(*point, e, data.subspan(2)) ? sw::kOk : sw::kSmDataWrong;
    }

    BankingData& data_;
    BankingSecrets& secrets_;
    // Shared by 90 80 and 90 83: pieces of both land in one buffer until a closing command or a
    // given hash ends the chain.
    Chain chain_;
};

}  // namespace

// The handlers reach data and secrets by reference, so both must live as long as the card can run
// commands. RegisterPsoCommands has to stay ahead of the registrations that follow, since 00 2A is
// meant to end up with this card's handler.
void RegisterBankingKeyCommands(Card& card, BankingData& data, BankingSecrets& secrets) {
    RegisterSecurityEnvironment(card);
    // The first model's 10 2D feeds the on-card SM3; 00 2A is this card's.
    RegisterPsoCommands(card);
    // One object for all handlers: pieces sent as 10 2A and the closing 00 2A must meet the same
    // chain. Each lambda holds a shared_ptr, so the object lives until the last handler is gone.
    auto keys = std::make_shared<BankingKeys>(data, secrets);
    card.Register(0x00, 0x46, [keys](Card& c, const Apdu& apdu, Bytes& answer) { return keys->Generate(c, apdu, answer); });
    card.Register(0x80, 0xE6, [keys](Card& c, const Apdu& apdu, Bytes& answer) { return keys->ReadKey(c, apdu, answer); });
    card.Register(0x00, 0x2A, [keys](Card& c, const Apdu& apdu, Bytes& answer) { return keys->Pso(c, apdu, answer); });
    card.Register(0x10, 0x2A, [keys](Card& c, const Apdu& apdu, Bytes& answer) { return keys->Pso(c, apdu, answer); });
    card.Register(0x80, 0x38, [keys](Card&, const Apdu& apdu, Bytes& answer) { return keys->FetchSignature(apdu, answer); });
    card.Register(0x80, 0x5E, [keys](Card& c, const Apdu& apdu, Bytes& answer) {
        return keys->FetchDecipher(c, apdu, answer);
    });
}

}  // namespace emucard
