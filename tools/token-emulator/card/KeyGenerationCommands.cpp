/*
 * Answers instruction 46, which either makes a key pair on the card or takes an RSA key from the
 * host one part at a time. GenerateOrLoad picks the work from P1 and P2, and LoadRsaKeyPart sorts
 * the loads into private and public parts. The key id comes not from the command but from the
 * security environment in the session, so an MSE naming the expected type and tag must come first.
 * Each load reads the stored key back, changes one part and writes it again.
 */
#include "card/Card.h"
#include "card/CardKeys.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

constexpr uint8_t kMseKeys = 0x01;
constexpr uint8_t kTemplateConfidentiality = 0xB8;
constexpr size_t kModulus2048 = 256;
constexpr size_t kMaxExponent = 4;
constexpr uint8_t kLoadModulusRest = 0x0B;
constexpr uint8_t kLoadExponent = 0x0D;

// The key that MSE 00 22 01 B8 named, when it is of that type and named by
// that tag.
const SecurityEnvironment* KeyEnvironment(Card& card, uint8_t type, bool privateReference) {
    // The order of these tests matters: the environment and its key reference are both optional
    // and must be present before they are read. The result points into the session, so it holds
    // only until the environment is replaced or reset.
    const auto& env = card.Security().Keys().environment;
    if (!env || env->p1 != kMseKeys || env->templ != kTemplateConfidentiality || !env->key ||
        env->key->type != type || env->key->privateReference != privateReference) {
        return nullptr;
    }
    return &*env;
}

// 00 46 00 01 02 01 00: a new SM2 pair; answers X || Y.
StatusWord GenerateSm2(Card& card, const Apdu& apdu, Bytes& answer) {
    const SecurityEnvironment* env = KeyEnvironment(card, keytype::kSm2Public, false);
    if (env == nullptr) {
        return sw::kConditionsNotSatisfied;
    }
    if (apdu.data.size() != 2 || apdu.data[0] != 0x01 || apdu.data[1] != 0x00) {
        return sw::kWrongData;
    }
    const auto pair = sm2::Generate();
    if (!pair) {
        return sw::kNoPreciseDiagnosis;
    }
    // The point is answered only after the records took the pair, so the host gets no public key
    // that was not stored.
    if (const StatusWord put = PutSm2Pair(card.State().keys, env->key->id, *pair); !put.IsOk()) {
        return put;
    }
    answer = pair->point;
    return sw::kOk;
}

// 00 46 00 00 02 bits: a new RSA key with e 65537; answers its public key.
StatusWord GenerateRsa(Card& card, const Apdu& apdu, Bytes& answer) {
    const SecurityEnvironment* env = KeyEnvironment(card, keytype::kRsaPublic, false);
    if (env == nullptr) {
        return sw::kConditionsNotSatisfied;
    }
    if (apdu.data.size() != 2) {
        return sw::kWrongLength;
    }
    // The length is big-endian: data 08 00 gives 0x08 << 8 | 0x00, which is 2048 bits.
    const unsigned bits = static_cast<unsigned>(apdu.data[0] << 8 | apdu.data[1]);
    const auto pair = rsa::Generate(bits);
    if (!pair) {
        return sw::kWrongData;
    }
    KeyRecords& keys = card.State().keys;
    if (const StatusWord put = PutRsaPrivate(keys, env->key->id, pair->privateKey); !put.IsOk()) {
        return put;
    }
    if (const StatusWord put = PutRsaPublic(keys, env->key->id, pair->publicKey); !put.IsOk()) {
        return put;
    }
    answer = RsaPublicAnswer(pair->publicKey);
    return sw::kOk;
}

// 00 46 0B 00 (the modulus after the 64 bytes of the MSE's 89) and
// 00 46 0D 00 (the exponent), under MSE [83 02 id type].
StatusWord LoadPublicPart(Card& card, const Apdu& apdu, uint8_t type) {
    const SecurityEnvironment* env = KeyEnvironment(card, type, false);
    if (env == nullptr) {
        return sw::kConditionsNotSatisfied;
    }
    KeyRecords& keys = card.State().keys;
    // Modulus and exponent come in separate commands, so this starts from the stored key and
    // changes one field. With nothing stored yet, the other field is left empty.
    rsa::PublicKey key = FindRsaPublic(keys, env->key->id).value_or(rsa::PublicKey{});
    if (apdu.p1 == kLoadModulusRest) {
        // Both pieces together must fill a 2048-bit modulus exactly: 64 bytes kept from the MSE
        // leave 192 for this command.
        if (env->keyData.size() + apdu.data.size() != kModulus2048) {
            return sw::kWrongLength;
        }
        key.n = env->keyData;
        key.n.insert(key.n.end(), apdu.data.begin(), apdu.data.end());
    } else {
        if (apdu.data.empty() || apdu.data.size() > kMaxExponent) {
            return sw::kWrongLength;
        }
        key.e = apdu.data;
    }
    return PutRsaPublic(keys, env->key->id, key);
}

// 00 46 01..05 00: p, q, dp, dq, qinv, under MSE [84 02 id type].
StatusWord LoadPrivatePart(Card& card, const Apdu& apdu, uint8_t type) {
    const SecurityEnvironment* env = KeyEnvironment(card, type, true);
    if (env == nullptr) {
        return sw::kConditionsNotSatisfied;
    }
    if (apdu.data.empty() || apdu.data.size() > kModulus2048) {
        return sw::kWrongLength;
    }
    KeyRecords& keys = card.State().keys;
    rsa::PrivateKey key = FindRsaPrivate(keys, env->key->id).value_or(rsa::PrivateKey{});
    // Loading parts replaces a key written as one record.
    key.d.clear();
    key.exponent.clear();
    // P1 01 to 05 becomes index 0 to 4, so q, with P1 02, goes to crt[1]. The switch in
    // LoadRsaKeyPart lets no other P1 reach this line, which keeps the index in range.
    key.crt[apdu.p1 - 1] = apdu.data;
    return PutRsaPrivate(keys, env->key->id, key);
}

StatusWord GenerateOrLoad(Card& card, const Apdu& apdu, Bytes& answer) {
    if (apdu.p2 > 0x01 || (apdu.p2 == 0x01 && apdu.p1 != 0x00)) {
        return sw::kWrongP1P2;
    }
    if (apdu.p1 == 0x00) {
        return apdu.p2 == 0x01 ? GenerateSm2(card, apdu, answer) : GenerateRsa(card, apdu, answer);
    }
    return LoadRsaKeyPart(card, apdu, keytype::kRsaPublic, keytype::kRsaPrivate);
}

}  // namespace

// The two types only decide which MSE reference is accepted; the record helpers are given just the
// id.
StatusWord LoadRsaKeyPart(Card& card, const Apdu& apdu, uint8_t publicType, uint8_t privateType) {
    if (apdu.p2 != 0x00) {
        return sw::kWrongP1P2;
    }
    switch (apdu.p1) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
        return LoadPrivatePart(card, apdu, privateType);
    case kLoadModulusRest:
    case kLoadExponent:
        return LoadPublicPart(card, apdu, publicType);
    default:
        return sw::kWrongP1P2;
    }
}

void RegisterKeyGeneration(Card& card) { card.Register(0x00, 0x46, GenerateOrLoad); }

}  // namespace emucard
