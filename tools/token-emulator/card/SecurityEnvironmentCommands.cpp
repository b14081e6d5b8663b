#include "card/Card.h"
#include "card/K7Commands.h"

namespace emucard {

namespace {

constexpr uint8_t kTagAlgorithm = 0x80;
constexpr uint8_t kTagPublicKey = 0x83;
constexpr uint8_t kTagPrivateKey = 0x84;
constexpr uint8_t kTagKeyData = 0x89;
constexpr uint8_t kTemplateHash = 0xAA;
constexpr uint8_t kAlgorithmSm3 = 0x52;

bool KnownP1(uint8_t p1) { return p1 == 0x01 || p1 == 0x41 || p1 == 0x81; }
bool KnownTemplate(uint8_t p2) { return p2 == 0xB8 || p2 == 0xB6 || p2 == kTemplateHash; }

// The TLVs of the data, each with a one-byte length.
StatusWord ParseEnvironment(std::span<const uint8_t> data, SecurityEnvironment& env) {
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 2 || data.size() - at - 2 < data[at + 1]) {
            return sw::kWrongData;
        }
        const uint8_t tag = data[at];
        const auto value = data.subspan(at + 2, data[at + 1]);
        at += 2 + value.size();
        switch (tag) {
        case kTagAlgorithm:
            if (value.size() != 1) {
                return sw::kWrongData;
            }
            env.algorithm = value[0];
            break;
        case kTagPublicKey:
        case kTagPrivateKey:
            if (value.size() != 2) {
                return sw::kWrongData;
            }
            env.key = KeyReference{value[0], value[1], tag == kTagPrivateKey};
            break;
        case kTagKeyData:
            env.keyData.assign(value.begin(), value.end());
            break;
        default:
            return sw::kWrongData;
        }
    }
    return sw::kOk;
}

// 00 22 P1 P2 Lc TLVs: MSE SET. A refused one leaves the old environment;
// an accepted one replaces it and drops the last PSO HASH value. The hash
// template with algorithm 52 starts an on-card SM3.
StatusWord SetEnvironment(Card& card, const Apdu& apdu, Bytes&) {
    if (!KnownP1(apdu.p1) || !KnownTemplate(apdu.p2)) {
        return sw::kWrongP1P2;
    }
    SecurityEnvironment env;
    env.p1 = apdu.p1;
    env.templ = apdu.p2;
    if (const StatusWord parsed = ParseEnvironment(apdu.data, env); !parsed.IsOk()) {
        return parsed;
    }
    const bool hashing = env.templ == kTemplateHash;
    if (hashing && env.algorithm != kAlgorithmSm3) {
        return sw::kWrongData;
    }
    KeySession& session = card.Security().Keys();
    session.environment = std::move(env);
    session.hash.clear();
    session.hashing = hashing;
    session.hashInput.clear();
    return sw::kOk;
}

}  // namespace

void RegisterSecurityEnvironment(Card& card) { card.Register(0x00, 0x22, SetEnvironment); }

}  // namespace emucard
