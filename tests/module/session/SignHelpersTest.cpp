// The pieces of signing that need no key: the DigestInfo table, the SM2 Z
// value and the DER form of r || s, each against OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "session/DigestInfoPrefixTable.h"
#include "session/OutputLength.h"
#include "session/Sm2Signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's DER of DigestInfo { algorithm, NULL; hash }.
Bytes OpensslDigestInfo(int nid, const Bytes &hash)
{
    X509_SIG *sig = X509_SIG_new();
    X509_ALGOR *algorithm = nullptr;
    ASN1_OCTET_STRING *digest = nullptr;
    // The two pointers lead into sig, which keeps ownership, so freeing sig at the end releases
    // them as well.
    X509_SIG_getm(sig, &algorithm, &digest);
    // V_ASN1_NULL writes the parameters as an explicit NULL (05 00). Leaving them out would give a
    // shorter encoding that differs from the table's prefixes.
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(digest, hash.data(), static_cast<int>(hash.size()));
    // Has to be null on entry: i2d then allocates the buffer itself, which is why OPENSSL_free
    // releases it.
    unsigned char *der = nullptr;
    const int length = i2d_X509_SIG(sig, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return out;
}

struct TableRow {
    CK_MECHANISM_TYPE mechanism;
    int nid;
    const char *digest; // OpenSSL's name, null for MD2
};

TEST(DigestInfoPrefixTable, EveryEntryIsTheDigestInfoOfItsHash)
{
    const TableRow rows[] = {
        {CKM_MD2_RSA_PKCS, NID_md2, nullptr},           {CKM_MD5_RSA_PKCS, NID_md5, "MD5"},
        {CKM_SHA1_RSA_PKCS, NID_sha1, "SHA1"},          {CKM_SHA224_RSA_PKCS, NID_sha224, "SHA224"},
        {CKM_SHA256_RSA_PKCS, NID_sha256, "SHA256"},    {CKM_SHA384_RSA_PKCS, NID_sha384, "SHA384"},
        {CKM_SHA512_RSA_PKCS, NID_sha512, "SHA512"},
    };
    DigestInfoPrefixTable table;
    const char message[] = "abc";
    for (const TableRow &row : rows) {
        SCOPED_TRACE(row.mechanism);
        DigestInfoPrefixTable::Entry *entry = table.Find(row.mechanism);
        ASSERT_NE(entry, nullptr);
        std::unique_ptr<CDigestObj> hash = DigestInfoPrefixTable::StartHash(row.mechanism);
        ASSERT_NE(hash, nullptr);
        hash->Update(reinterpret_cast<const uint8_t *>(message), 3);
        // The hash is written straight into the table's entry, behind its prefix, so that
        // DigestInfo() can be read as one run of bytes. Reading it before this step would compare
        // an old hash.
        hash->Final(entry->Hash());
        Bytes expectedHash(entry->Hash(), entry->Hash() + entry->hashLength);
        // The MD2 row has no OpenSSL digest to compare with, so only its encoding is checked,
        // around the hash the module computed.
        if (row.digest) {
            Bytes oracle(EVP_MAX_MD_SIZE);
            unsigned int length = 0;
            ASSERT_EQ(EVP_Digest(message, 3, oracle.data(), &length, EVP_get_digestbyname(row.digest), nullptr), 1);
            oracle.resize(length);
            EXPECT_EQ(expectedHash, oracle);
        }
        EXPECT_EQ(Bytes(entry->DigestInfo(), entry->DigestInfo() + entry->DigestInfoLength()),
                  OpensslDigestInfo(row.nid, expectedHash));
    }
    // These two mechanisms have no entry: CKM_RSA_PKCS does no hashing of its own, and SM2
    // signatures do not use a DigestInfo.
    EXPECT_EQ(table.Find(CKM_RSA_PKCS), nullptr);
    EXPECT_EQ(table.Find(CKM_SM2_SM3_SIGN_VERIFY), nullptr);
    EXPECT_FALSE(DigestInfoPrefixTable::IsHashAndSign(CKM_RSA_X_509));
}

Bytes Coordinate(const BIGNUM *value)
{
    Bytes out(32);
    // Pads with leading zeros to 32 bytes. A plain conversion would drop a zero top byte and shift
    // everything hashed after it.
    BN_bn2binpad(value, out.data(), 32);
    return out;
}

TEST(Sm2ComputeZ, OfTheBasePointHashesTheCurveAndThePointTwice)
{
    // The curve from OpenSSL, not from the module's constants.
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(group, nullptr);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(group, p, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr), 1);
    // The length of the ID in bits as two big-endian bytes: 16 * 8 = 128 = 0x0080.
    Bytes input = {0x00, 0x80};
    input.insert(input.end(), kSm2DefaultId, kSm2DefaultId + 16);
    // The order is fixed by the definition of Z: a, b, the base point, then the public key. Here
    // the key is the base point, so x and y come twice, and the input is 2 + 16 + 6 * 32 = 210
    // bytes.
    for (const BIGNUM *value : {a, b, x, y, x, y}) {
        const Bytes c = Coordinate(value);
        input.insert(input.end(), c.begin(), c.end());
    }
    Bytes oracle(32);
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), oracle.data(), &length, EVP_sm3(), nullptr), 1);

    // 0x04 marks an uncompressed point, giving 1 + 32 + 32 = 65 bytes.
    Bytes point = {0x04};
    for (const BIGNUM *value : {x, y}) {
        const Bytes c = Coordinate(value);
        point.insert(point.end(), c.begin(), c.end());
    }
    Bytes z(32);
    ASSERT_TRUE(Sm2ComputeZ(point.data(), point.size(), kSm2DefaultId, 16, z.data()));
    EXPECT_EQ(z, oracle);

    // 0x02 marks a compressed point, a form that Sm2ComputeZ refuses.
    point[0] = 0x02;
    EXPECT_FALSE(Sm2ComputeZ(point.data(), point.size(), kSm2DefaultId, 16, z.data()));
    EXPECT_FALSE(Sm2ComputeZ(point.data(), 64, kSm2DefaultId, 16, z.data()));
    for (BIGNUM *value : {p, a, b, x, y})
        BN_free(value);
    EC_GROUP_free(group);
}

// OpenSSL's DER of the same r and s, which is minimal.
Bytes OpensslSignature(const uint8_t rs[64])
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // set0 hands both numbers over to sig, so they must not be freed separately. Converting to
    // BIGNUM drops leading zero bytes, which makes the encoding minimal.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char *der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

TEST(Sm2EncodeSignature, IsMinimalDerForEveryShapeOfRAndS)
{
    struct Shape {
        const char *name;
        uint8_t rFirst, rSecond, sFirst;
    };
    // A DER integer drops leading zeros but keeps one when the next byte is 0x80 or more. So r of
    // "high r" takes 33 bytes, "leading zero r" (00 9A) stays at 32, "two zeros r" shrinks to 30
    // and "zero then low" (00 05) to 31.
    const Shape shapes[] = {
        {"plain", 0x12, 0x34, 0x56},       {"high r", 0x80, 0x01, 0x7F}, {"high s", 0x7F, 0x01, 0xFF},
        {"leading zero r", 0x00, 0x9A, 0x01}, {"two zeros r", 0x00, 0x00, 0x80}, {"zero then low", 0x00, 0x05, 0x00},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        uint8_t rs[64];
        for (int i = 0; i < 64; ++i)
            rs[i] = static_cast<uint8_t>(i * 7 + 3);
        rs[0] = shape.rFirst;
        rs[1] = shape.rSecond;
        // Gives r a small third byte, so that exactly two zeros are dropped and no sign byte is
        // added.
        if (shape.rFirst == 0 && shape.rSecond == 0)
            rs[2] = 0x01;
        rs[32] = shape.sFirst;
        if (shape.sFirst == 0)
            rs[33] = 0x00, rs[34] = 0x42;
        // The longest result: two integers of 33 bytes with 2 header bytes each, plus 2 for the
        // sequence, make 72.
        uint8_t out[72];
        const CK_ULONG length = Sm2EncodeSignature(rs, out);
        EXPECT_EQ(Bytes(out, out + length), OpensslSignature(rs));
    }
}

TEST(CheckOutputLength, QueryShortAndEnough)
{
    uint8_t buffer[8];
    bool done = false;
    CK_ULONG length = 0;
    // A null buffer asks for the size: the call succeeds, stores 5 and sets done, telling the
    // caller to stop there.
    EXPECT_EQ(CheckOutputLength(nullptr, &length, 5, &done), CKR_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(length, 5u);
    length = 4;
    EXPECT_EQ(CheckOutputLength(buffer, &length, 5, &done), CKR_BUFFER_TOO_SMALL);
    // A refused call still reports the length needed, so the caller can retry with a larger
    // buffer.
    EXPECT_EQ(length, 5u);
    length = 8;
    EXPECT_EQ(CheckOutputLength(buffer, &length, 5, &done), CKR_OK);
    // The query above left done true, so it must have been cleared since; otherwise a caller would
    // return without producing any output.
    EXPECT_FALSE(done);
    EXPECT_EQ(CheckOutputLength(buffer, nullptr, 5, &done), CKR_ARGUMENTS_BAD);
}

} // namespace
