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
// none of them starts over another's running hash.
constexpr StartRule kStartRules[] = {
    {SessionStart::FindObjects, kOpExtraData, 0},
    {SessionStart::Encrypt, kAnything, 0},
    {SessionStart::Decrypt, kOpDigest | kOpVerify | kOpExtraData, 0},
    {SessionStart::Digest, kOpEncrypt | kOpDecrypt | kOpExtraData, kOpDigest | kOpSign | kOpVerify},
    {SessionStart::Sign, kOpEncrypt, kOpDigest | kOpVerify},
    {SessionStart::Verify, kOpDecrypt | kOpExtraData, kOpDigest | kOpSign},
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
