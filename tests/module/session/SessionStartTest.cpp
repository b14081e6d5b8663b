// Which operation may start while others are active in a session.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "session/SessionOperations.h"

namespace {

struct Case {
    SessionStart start;
    uint64_t active;
    bool allowed;
};

void PrintTo(const Case &c, std::ostream *os) { *os << static_cast<int>(c.start) << " while " << c.active; }

class SessionStartTable : public ::testing::TestWithParam<Case> {};

TEST_P(SessionStartTable, FollowsTheRule)
{
    const Case &c = GetParam();
    EXPECT_EQ(MayStart(c.start, c.active), c.allowed);
}

using S = SessionStart;

std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    static const char *const kNames[] = {"Find", "Encrypt", "Decrypt", "Digest", "Sign", "Verify", "ExtraData"};
    const Case &c = info.param;
    return std::string(kNames[static_cast<int>(c.start)]) + "While" + std::to_string(c.active) +
           (c.allowed ? "Allowed" : "Refused");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStart, SessionStartTable,
    ::testing::Values(
        // A search: nothing else, or the extra-data mark; never over an open
        // search.
        Case{S::FindObjects, 0, true}, Case{S::FindObjects, kOpExtraData, true},
        Case{S::FindObjects, kOpFind, false}, Case{S::FindObjects, kOpFind | kOpExtraData, false},
        Case{S::FindObjects, kOpExtraData | kOpDigest, true}, Case{S::FindObjects, kOpDigest, false},
        Case{S::FindObjects, kOpEncrypt, false}, Case{S::FindObjects, kOpVerify, false},
        // An encryption starts whatever else is active, never over another.
        Case{S::Encrypt, 0, true}, Case{S::Encrypt, kOpDecrypt, true}, Case{S::Encrypt, kOpSign | kOpFind, true},
        Case{S::Encrypt, kOpEncrypt, false},
        // A decryption joins a digest, a verification or the mark.
        Case{S::Decrypt, 0, true}, Case{S::Decrypt, kOpDigest, true}, Case{S::Decrypt, kOpVerify, true},
        Case{S::Decrypt, kOpExtraData, true}, Case{S::Decrypt, kOpEncrypt, false}, Case{S::Decrypt, kOpSign, false},
        Case{S::Decrypt, kOpFind, false}, Case{S::Decrypt, kOpFind | kOpDigest, true},
        Case{S::Decrypt, kOpDecrypt | kOpDigest, false},
        // A digest joins an encryption, a decryption or the mark, never
        // another user of the session's hash.
        Case{S::Digest, 0, true}, Case{S::Digest, kOpEncrypt, true}, Case{S::Digest, kOpDecrypt, true},
        Case{S::Digest, kOpExtraData, true}, Case{S::Digest, kOpDigest, false}, Case{S::Digest, kOpSign, false},
        Case{S::Digest, kOpVerify, false}, Case{S::Digest, kOpFind, false},
        Case{S::Digest, kOpEncrypt | kOpDigest, false}, Case{S::Digest, kOpEncrypt | kOpSign, false},
        Case{S::Digest, kOpDecrypt | kOpVerify, false}, Case{S::Digest, kOpEncrypt | kOpFind, true},
        // A signature joins an encryption only.
        Case{S::Sign, 0, true}, Case{S::Sign, kOpEncrypt, true}, Case{S::Sign, kOpDecrypt, false},
        Case{S::Sign, kOpExtraData, false}, Case{S::Sign, kOpEncrypt | kOpDigest, false},
        Case{S::Sign, kOpEncrypt | kOpSign, false},
        // A verification joins a decryption or the mark.
        Case{S::Verify, 0, true}, Case{S::Verify, kOpDecrypt, true}, Case{S::Verify, kOpExtraData, true},
        Case{S::Verify, kOpEncrypt, false}, Case{S::Verify, kOpDecrypt | kOpDigest, false},
        Case{S::Verify, kOpDecrypt | kOpSign, false}, Case{S::Verify, kOpDecrypt | kOpVerify, false},
        // The extra data is refused only during a decryption or a signature.
        Case{S::ExtraData, 0, true}, Case{S::ExtraData, kOpEncrypt | kOpDigest | kOpVerify | kOpFind, true},
        Case{S::ExtraData, kOpExtraData, true}, Case{S::ExtraData, kOpDecrypt, false},
        Case{S::ExtraData, kOpSign | kOpEncrypt, false}),
    CaseName);

} // namespace
