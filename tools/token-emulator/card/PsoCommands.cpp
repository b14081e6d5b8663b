/*
 * Runs the cryptographic operations of instruction 2A and the hash input of 10 2D.
 * PerformSecurityOperation chooses the handler by P1 P2, and the handler then checks that the last
 * MSE set up the environment it needs. Signing and verifying also need a hash that an earlier
 * command left in the session. The operations with a private key further require a verified user
 * PIN. SM3 input is collected in the session by HashUpdate and digested in one go by HashFinal.
 */
#include "card/Card.h"
#include "card/CardKeys.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

constexpr uint8_t kAlgorithmSm2 = 0x52;
constexpr uint8_t kAlgorithmSm2Cipher = 0xC0;
constexpr uint8_t kAlgorithmRsaRaw = 0x80;
constexpr uint8_t kTagSignature = 0x9E;
constexpr size_t kMaxSm2Plain = 512;
constexpr size_t kMaxHashPiece = 512;
constexpr size_t kMaxHashValue = 64;

// What a command demands of the current environment; a keyType of 0 means that no key reference is
// needed, as for hashing.
struct Expected {
    uint8_t p1;
    uint8_t templ;
    uint8_t algorithm;
    uint8_t keyType;
};

// The environment when it is the one the command needs, else null.
const SecurityEnvironment* Matching(Card& card, const Expected& want) {
    const auto& env = card.Security().Keys().environment;
    // The algorithm is optional in the environment, and an unset one is unequal to any wanted
    // value, so an MSE without tag 80 never matches.
    if (!env || env->p1 != want.p1 || env->templ != want.templ || env->algorithm != want.algorithm) {
        return nullptr;
    }
    if (want.keyType != 0 && (!env->key || env->key->type != want.keyType)) {
        return nullptr;
    }
    return &*env;
}

// Asked anew by each private-key operation, so a PIN state lost between two commands stops the
// second.
bool UserVerified(Card& card) { return card.Security().IsVerified(kUserPinRef); }

// 00 2A 90 81 Lc e: the hash for a signature or a verification.
StatusWord Hash(Card& card, const Apdu& apdu) {
    // Only the template is compared here, so the same command supplies the hash under both the
    // signing environment (P1 41) and the verifying one (P1 81).
    const auto& env = card.Security().Keys().environment;
    if (!env || env->templ != 0xB6) {
        return sw::kConditionsNotSatisfied;
    }
    if (apdu.data.empty() || apdu.data.size() > kMaxHashValue) {
        return sw::kWrongLength;
    }
    card.Security().Keys().hash = apdu.data;
    return sw::kOk;
}

// 00 2A 00 A8 Lc 9E len signature, after MSE 81 B6 [80 01 52 83 02 id 1B].
StatusWord Verify(Card& card, const Apdu& apdu) {
    const SecurityEnvironment* env = Matching(card, {0x81, 0xB6, kAlgorithmSm2, keytype::kSm2Public});
    const SecureBytes& e = card.Security().Keys().hash;
    if (env == nullptr || e.empty()) {
        return sw::kConditionsNotSatisfied;
    }
    const std::span<const uint8_t> data(apdu.data);
    // The size test comes first so that size - 2 cannot wrap below zero. A 64-byte signature
    // arrives as 9E 40 and the 64 bytes, 66 in all.
    if (data.size() < 2 || data[0] != kTagSignature || data[1] != data.size() - 2) {
        return sw::kWrongData;
    }
    const auto point = FindSm2Point(card.State().keys, env->key->id);
    if (!point) {
        return sw::kReferenceNotFound;
    }
    return sm2::VerifyHash(*point, e, data.subspan(2)) ? sw::kOk : sw::kSmDataWrong;
}

// 00 2A 9E 00 00, after MSE 41 B6 [80 01 52 84 02 id 13] and PSO HASH: r || s.
StatusWord ComputeSignature(Card& card, const Apdu& apdu, Bytes& answer) {
    const SecurityEnvironment* env = Matching(card, {0x41, 0xB6, kAlgorithmSm2, keytype::kSm2Private});
    const SecureBytes& e = card.Security().Keys().hash;
    if (env == nullptr || e.empty()) {
        return sw::kConditionsNotSatisfied;
    }
    // Tested before the key lookup, so without the PIN the answer is the same whether or not the
    // key exists.
    if (!UserVerified(card)) {
        return sw::kSecurityNotSatisfied;
    }
    const auto d = FindSm2Private(card.State().keys, env->key->id);
    if (!d) {
        return sw::kReferenceNotFound;
    }
    const auto signature = sm2::SignHash(*d, e);
    if (!signature) {
        return sw::kNoPreciseDiagnosis;
    }
    return Card::AnswerWithLe(apdu, *signature, answer);
}

// The raw RSA private operation; a 256-byte input starts in the MSE's 89.
StatusWord RsaPrivate(Card& card, const SecurityEnvironment& env, const Apdu& apdu, Bytes& answer) {
    if (!UserVerified(card)) {
        return sw::kSecurityNotSatisfied;
    }
    const KeyRecords& keys = card.State().keys;
    // The public key is needed as well: its modulus sets the input length and goes into the
    // operation. A private key without its public record is therefore answered as not found.
    const auto publicKey = FindRsaPublic(keys, env.key->id);
    const auto privateKey = FindRsaPrivate(keys, env.key->id);
    if (!publicKey || !privateKey) {
        return sw::kReferenceNotFound;
    }
    // The bytes kept from the MSE go in front. With 64 of them, a 2048-bit key needs 192 more from
    // this command; with none, the command must carry the whole input.
    SecureBytes input = env.keyData;
    input.insert(input.end(), apdu.data.begin(), apdu.data.end());
    // The input must be as long as the modulus, since nothing is padded here.
    if (input.size() != publicKey->n.size()) {
        return sw::kWrongLength;
    }
    const auto result = rsa::PrivateOperation(*publicKey, *privateKey, input);
    if (!result) {
        return sw::kWrongData;
    }
    return Card::AnswerWithLe(apdu, *result, answer);
}

// 00 2A 86 80 Lc data: SM2 encryption (algorithm C0, public key), answering
// 04 || C1 || C3 || C2, or the raw RSA private operation (algorithm 80).
StatusWord Encipher(Card& card, const Apdu& apdu, Bytes& answer) {
    // One P1 P2 serves two operations, told apart only by the environment. The two differ in
    // algorithm and key type, so at most one can match. Only the RSA branch asks for the PIN, as
    // SM2 encryption uses a public key.
    if (const SecurityEnvironment* env = Matching(card, {0x41, 0xB8, kAlgorithmRsaRaw, keytype::kRsaPrivate})) {
        return RsaPrivate(card, *env, apdu, answer);
    }
    const SecurityEnvironment* env = Matching(card, {0x41, 0xB8, kAlgorithmSm2Cipher, keytype::kSm2Public});
    if (env == nullptr) {
        return sw::kConditionsNotSatisfied;
    }
    if (apdu.data.empty() || apdu.data.size() > kMaxSm2Plain) {
        return sw::kWrongLength;
    }
    const auto point = FindSm2Point(card.State().keys, env->key->id);
    if (!point) {
        return sw::kReferenceNotFound;
    }
    const auto cipher = sm2::Encrypt(*point, apdu.data);
    if (!cipher) {
        return sw::kNoPreciseDiagnosis;
    }
    // The leading 04 is added here, while Decipher expects its input without it, so a host has to
    // drop that byte before sending a result back.
    answer.assign(1, 0x04);
    answer.insert(answer.end(), cipher->begin(), cipher->end());
    return sw::kOk;
}

// 00 2A 80 86 Lc C1 || C3 || C2 (C1 without its 04), after MSE 81 B8
// [80 01 C0 84 02 id 13]: the plaintext.
StatusWord Decipher(Card& card, const Apdu& apdu, Bytes& answer) {
    const SecurityEnvironment* env = Matching(card, {0x81, 0xB8, kAlgorithmSm2Cipher, keytype::kSm2Private});
    if (env == nullptr) {
        return sw::kConditionsNotSatisfied;
    }
    if (!UserVerified(card)) {
        return sw::kSecurityNotSatisfied;
    }
    // At exactly the overhead there would be no plaintext, so at least one byte more is required,
    // and at most 512 more.
    if (apdu.data.size() <= sm2::kCipherOverhead || apdu.data.size() > sm2::kCipherOverhead + kMaxSm2Plain) {
        return sw::kWrongData;
    }
    const auto d = FindSm2Private(card.State().keys, env->key->id);
    if (!d) {
        return sw::kReferenceNotFound;
    }
    const auto plain = sm2::Decrypt(*d, apdu.data);
    if (!plain) {
        return sw::kWrongData;
    }
    answer.assign(plain->begin(), plain->end());
    return sw::kOk;
}

// 00 2A 90 80 00 00 00: the digest of the on-card SM3, which ends.
StatusWord HashFinal(Card& card, const Apdu& apdu, Bytes& answer) {
    KeySession& session = card.Security().Keys();
    if (!Matching(card, {0x01, 0xAA, kAlgorithmSm2, 0}) || !session.hashing) {
        return sw::kConditionsNotSatisfied;
    }
    // The last command may carry a final piece of input, or none.
    session.hashInput.insert(session.hashInput.end(), apdu.data.begin(), apdu.data.end());
    const auto digest = sm2::Sm3(session.hashInput);
    // The run ends before the digest is checked, so a failed digest also ends it and the next one
    // starts with an empty buffer.
    session.hashing = false;
    session.hashInput.clear();
    if (!digest) {
        return sw::kNoPreciseDiagnosis;
    }
    return Card::AnswerWithLe(apdu, *digest, answer);
}

StatusWord PerformSecurityOperation(Card& card, const Apdu& apdu, Bytes& answer) {
    switch (apdu.P1P2()) {
    case 0x9081:
        return Hash(card, apdu);
    case 0x00A8:
        return Verify(card, apdu);
    case 0x9E00:
        return ComputeSignature(card, apdu, answer);
    case 0x8680:
        return Encipher(card, apdu, answer);
    case 0x8086:
        return Decipher(card, apdu, answer);
    case 0x9080:
        return HashFinal(card, apdu, answer);
    default:
        return sw::kWrongP1P2;
    }
}

// 10 2D 83 86 Lc piece: more data for the on-card SM3.
StatusWord HashUpdate(Card& card, const Apdu& apdu, Bytes&) {
    KeySession& session = card.Security().Keys();
    if (apdu.P1P2() != 0x8386) {
        return sw::kWrongP1P2;
    }
    if (!Matching(card, {0x01, 0xAA, kAlgorithmSm2, 0}) || !session.hashing) {
        return sw::kConditionsNotSatisfied;
    }
    if (apdu.data.empty() || apdu.data.size() > kMaxHashPiece) {
        return sw::kWrongLength;
    }
    // The limit is 1048576 bytes, so 2048 full pieces of 512 fit and one more byte is refused. A
    // refused piece leaves the run and its collected input as they were.
    if (session.hashInput.size() + apdu.data.size() > KeySession::kMaxHashInput) {
        return sw::kNotEnoughSpace;
    }
    session.hashInput.insert(session.hashInput.end(), apdu.data.begin(), apdu.data.end());
    return sw::kOk;
}

}  // namespace

// Hash pieces have a class and instruction of their own; everything else shares 00 2A and is told
// apart by P1 P2.
void RegisterPsoCommands(Card& card) {
    card.Register(0x00, 0x2A, PerformSecurityOperation);
    card.Register(0x10, 0x2D, HashUpdate);
}

}  // namespace emucard
