#include "session/SessionOperations.h"

namespace {

constexpr uint64_t kAnything = ~0ull;

// A start goes ahead when none of the refusing bits is active and either
// nothing is active or one of the allowing bits is.
struct StartRule {
    SessionStart start;
    uint64_t allowingBits;
    uint64_t refusingBits;
};

// Digesting, signing and verifying share the session's one hash object, so
// none of them starts over another's running hash. No operation starts over
// one of its own kind. (Encryption and decryption share one cipher context,
// which a set-up of the other direction replaces: the caller leaves the
// replaced one's bit out.)
constexpr StartRule kStartRules[] = {
    {SessionStart::FindObjects, kOpExtraData, kOpFind},
    {SessionStart::Encrypt, kAnything, kOpEncrypt},
    {SessionStart::Decrypt, kOpDigest | kOpVerify | kOpExtraData, kOpDecrypt},
    {SessionStart::Digest, kOpEncrypt | kOpDecrypt | kOpExtraData, kOpDigest | kOpSign | kOpVerify},
    {SessionStart::Sign, kOpEncrypt, kOpDigest | kOpVerify | kOpSign},
    {SessionStart::Verify, kOpDecrypt | kOpExtraData, kOpDigest | kOpSign | kOpVerify},
    {SessionStart::ExtraData, kAnything, kOpDecrypt | kOpSign},
};

} // namespace

bool MayStart(SessionStart start, uint64_t active)
{
    for (const StartRule &rule : kStartRules) {
        if (rule.start == start)
            return (active & rule.refusingBits) == 0 && (active == 0 || (active & rule.allowingBits) != 0);
    }
    return false;
}
