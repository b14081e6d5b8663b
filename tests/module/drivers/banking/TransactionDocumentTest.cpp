// The two transaction-document forms, parsed from bytes that need not end
// in a zero and need not be XML.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/banking/CBankingToken.h"
#include "drivers/banking/TransactionDocument.h"

namespace {

// Picks the second rule set in the table below. The rows with CKM_SHA256_RSA_PKCS cover the first,
// where the entries of "D" are the ones counted.
constexpr CK_MECHANISM_TYPE kSm2 = CKM_SM2_SM3_SIGN_VERIFY;

// Each row ends in one result code, so a change in the order of the checks shows up here.
// "<T><D><M/></D>" is malformed although its section is complete, because "T" is never closed.
TEST(TransactionDocument, DisplayDocumentsByMechanism)
{
    struct Case {
        const char *document;
        CK_MECHANISM_TYPE mechanism;
        int result;
    } cases[] = {
        {"<T><D><M><k>a</k><v>1</v></M></D></T>", CKM_SHA256_RSA_PKCS, kTransactionAccepted},
        {"<T><D><X/></D></T>", CKM_SHA256_RSA_PKCS, kTransactionNoEntry},
        {"<T><D><M/></D>", CKM_SHA256_RSA_PKCS, kTransactionMalformed},
        {"not xml at all", CKM_SHA256_RSA_PKCS, kTransactionMalformed},
        {"<R><D><M/></D></R>", CKM_SHA256_RSA_PKCS, kTransactionWrongRoot},
        {"<T><E><M/></E></T>", CKM_SHA256_RSA_PKCS, kTransactionNoSection},
        // SM2 counts the "M" entries of "E", and still needs "D".
        {"<T><D><M/></D><E><M/></E></T>", kSm2, kTransactionAccepted},
        {"<T><D><M/></D></T>", kSm2, kTransactionNoSection},
        {"<T><D/><E><X/></E></T>", kSm2, kTransactionNoEntry},
        {"<T><E><M/></E></T>", kSm2, kTransactionNoSection},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseDisplayDocument(c.mechanism, c.document, std::strlen(c.document)), c.result) << c.document;
}

TEST(TransactionDocument, TheBytesEndAtTheLengthOrAZero)
{
    // The document has 18 bytes. Passing 17 drops the final ">", though the buffer still holds it,
    // so a parser that read past the given length would accept it.
    const std::string document = "<T><D><M/></D></T>";
    // Cut short: not well-formed any more.
    EXPECT_EQ(ParseDisplayDocument(CKM_SHA256_RSA_PKCS, document.data(), document.size() - 1), kTransactionMalformed);
    // The zero is added as a counted string because a literal would end at it. The length passed
    // is 18 + 1 + 8 = 27, and the parser must stop at byte 18 and ignore the tail.
    const std::string withZero = document + std::string(1, '\0') + "<garbage";
    EXPECT_EQ(ParseDisplayDocument(CKM_SHA256_RSA_PKCS, withZero.data(), withZero.size()), kTransactionAccepted);
    EXPECT_EQ(ParseDisplayDocument(CKM_SHA256_RSA_PKCS, nullptr, 5), kTransactionMalformed);
    EXPECT_EQ(ParseDisplayDocument(CKM_SHA256_RSA_PKCS, document.data(), 0), kTransactionMalformed);
}

TEST(TransactionDocument, FileDocumentsGiveTheLastKeyAndValueTexts)
{
    std::string keys = "old", values = "old";
    // The second entry overwrites K1 and V1. Its leading "x" shows that "k" need not be the first
    // child of "M".
    const char *two = "<T><DMBFILE><M><k>K1</k><v>V1</v></M><M><x/><k>K2</k><v>V2</v></M></DMBFILE></T>";
    ASSERT_TRUE(ParseFileDocument(two, std::strlen(two), &keys, &values));
    EXPECT_EQ(keys, "K2");
    EXPECT_EQ(values, "V2");

    // An empty "v" is refused, and so is a "k" whose text follows a child element. A section with
    // no entries is accepted.
    struct Case {
        const char *document;
        bool accepted;
    } cases[] = {
        {"<T><DMBFILE><M><k>K</k><v></v></M></DMBFILE></T>", false},
        {"<T><DMBFILE><M><k><b/>K</k><v>V</v></M></DMBFILE></T>", false},
        {"<T><D/></T>", false},
        {"<X><DMBFILE/></X>", false},
        {"<T><DMBFILE></DMBFILE></T>", true},
    };
    for (const Case &c : cases) {
        // Both strings are refilled for each row, so refused documents are also shown to drop the
        // old texts. What the strings hold instead is left open.
        keys = values = "stale";
        EXPECT_EQ(ParseFileDocument(c.document, std::strlen(c.document), &keys, &values), c.accepted) << c.document;
        // The texts of an earlier document never survive.
        EXPECT_EQ(keys.find("stale"), std::string::npos);
        EXPECT_EQ(values.find("stale"), std::string::npos);
    }
}

TEST(TransactionDocument, DigestInfosOfMd5AndSha1)
{
    // The 15 listed bytes plus 20 hash bytes make 35. The loop stores each index as its value, so
    // the copied hash must start with 15.
    uint8_t info[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    for (int i = 15; i < 35; ++i)
        info[i] = static_cast<uint8_t>(i);
    CK_MECHANISM_TYPE mechanism = 0;
    uint8_t hash[20];
    uint64_t length = 0;
    // With no hash buffer the call only reports the size needed.
    EXPECT_EQ(CBankingToken::ParseDigestInfo(info, 35, &mechanism, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 20u);
    // The length carries the buffer size in and the digest size out, so it is set again before
    // these calls. 19 is one byte short of the SHA-1 digest.
    length = 19;
    EXPECT_EQ(CBankingToken::ParseDigestInfo(info, 35, &mechanism, hash, &length), CKR_BUFFER_TOO_SMALL);
    length = 20;
    ASSERT_EQ(CBankingToken::ParseDigestInfo(info, 35, &mechanism, hash, &length), CKR_OK);
    EXPECT_EQ(mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_SHA_1));
    EXPECT_EQ(hash[0], 15);
    EXPECT_EQ(CBankingToken::ParseDigestInfo(info, 34, &mechanism, hash, &length), CKR_DATA_INVALID);
    EXPECT_EQ(CBankingToken::ParseDigestInfo(info, 35, nullptr, hash, &length), CKR_ARGUMENTS_BAD);
    const uint8_t md5[34] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                             0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    // The buffer is larger than needed here: 20 goes in and 16 comes back. The input is 18 listed
    // bytes plus 16 zeros, 34 in all.
    length = 20;
    ASSERT_EQ(CBankingToken::ParseDigestInfo(md5, 34, &mechanism, hash, &length), CKR_OK);
    EXPECT_EQ(mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_MD5));
    EXPECT_EQ(length, 16u);
}

} // namespace
