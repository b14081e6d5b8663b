// Digesting through the entry points, with OpenSSL as the oracle (MD2,
// which OpenSSL no longer offers, against RFC 1319's vectors).
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "SessionTestSupport.h"

using namespace sessiontest;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time; a single digit left at the end is dropped.
Bytes Hex(const char *hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// The buffer starts at the largest size OpenSSL can return and is then cut to the digest's real
// length, so that whole vectors can be compared.
Bytes Oracle(const char *name, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbyname(name), nullptr), 1)
        << name;
    out.resize(length);
    return out;
}

// The length comes from strlen, so the terminating zero is not digested.
Bytes Text(const char *text) { return Bytes(text, text + std::strlen(text)); }

struct Mechanism {
    CK_MECHANISM_TYPE type;
    const char *oracle; // OpenSSL's name, null for MD2
    CK_ULONG length;
};

const Mechanism kMechanisms[] = {
    {CKM_MD2, nullptr, 16},        {CKM_MD5, "MD5", 16},          {CKM_SHA_1, "SHA1", 20},
    {CKM_SHA256, "SHA256", 32},    {CKM_SHA224, "SHA224", 28},    {CKM_SHA384, "SHA384", 48},
    {CKM_SHA512, "SHA512", 64},
};

// For MD2 just two inputs have a vector. Any other input records a failure and returns an empty
// result, so a new test text needs its vector here first.
Bytes Expected(const Mechanism &m, const Bytes &data)
{
    if (m.oracle)
        return Oracle(m.oracle, data);
    // RFC 1319, appendix A.5.
    if (data == Text("abc"))
        return Hex("da853b0d3f88d99b30283a69e6ded6bb");
    if (data == Text("message digest"))
        return Hex("ab4f496bfb2a530b219ff33031fe06b0");
    ADD_FAILURE() << "no MD2 vector";
    return {};
}

// No login is set here: the digest tests run without a user.
class DigestEntryPoints : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        session_ = Open();
    }
    CK_RV Init(CK_MECHANISM_TYPE type)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return p11_->C_DigestInit(session_, &mechanism);
    }
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

TEST_F(DigestEntryPoints, EveryMechanismOneAndManyParts)
{
    const Bytes data = Text("message digest");
    for (const Mechanism &m : kMechanisms) {
        SCOPED_TRACE(m.type);
        const Bytes expected = Expected(m, data);

        // Length query, short buffer, then the digest of the same data.
        ASSERT_EQ(Init(m.type), CKR_OK);
        CK_ULONG length = 0;
        // A null output buffer asks for the length alone. The operation stays open and the data
        // does not count as digested, which is why the same data is passed again in the next
        // calls.
        ASSERT_EQ(p11_->C_Digest(session_, const_cast<uint8_t *>(data.data()), data.size(), nullptr, &length), CKR_OK);
        EXPECT_EQ(length, m.length);
        Bytes out(m.length);
        length = m.length - 1;
        EXPECT_EQ(p11_->C_Digest(session_, const_cast<uint8_t *>(data.data()), data.size(), out.data(), &length),
                  CKR_BUFFER_TOO_SMALL);
        // The refused call replaces the short length with the one needed, so the caller can retry.
        EXPECT_EQ(length, m.length);
        // A buffer larger than needed is accepted, and the length comes back as the digest's own.
        length = out.size() + 5;
        ASSERT_EQ(p11_->C_Digest(session_, const_cast<uint8_t *>(data.data()), data.size(), out.data(), &length),
                  CKR_OK);
        EXPECT_EQ(length, m.length);
        EXPECT_EQ(out, expected);
        // The digest has ended.
        EXPECT_EQ(p11_->C_Digest(session_, nullptr, 0, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);

        // In parts, with the same answers from DigestFinal.
        ASSERT_EQ(Init(m.type), CKR_OK);
        // The 14 bytes are split 7 and 7 with an empty update between them, which must change
        // nothing.
        ASSERT_EQ(p11_->C_DigestUpdate(session_, const_cast<uint8_t *>(data.data()), 7), CKR_OK);
        ASSERT_EQ(p11_->C_DigestUpdate(session_, nullptr, 0), CKR_OK);
        ASSERT_EQ(p11_->C_DigestUpdate(session_, const_cast<uint8_t *>(data.data()) + 7, data.size() - 7), CKR_OK);
        length = 0;
        ASSERT_EQ(p11_->C_DigestFinal(session_, nullptr, &length), CKR_OK);
        EXPECT_EQ(length, m.length);
        length = 1;
        EXPECT_EQ(p11_->C_DigestFinal(session_, out.data(), &length), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, m.length);
        // out still holds the right digest from the one-call run; without clearing it, a final
        // call that wrote nothing would pass the comparison.
        std::fill(out.begin(), out.end(), 0);
        // length was raised to the needed size by the refused call and serves as the buffer size
        // here.
        ASSERT_EQ(p11_->C_DigestFinal(session_, out.data(), &length), CKR_OK);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(p11_->C_DigestFinal(session_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(DigestEntryPoints, EmptyAndLargeData)
{
    for (const Mechanism &m : kMechanisms) {
        // MD2 has no oracle for generated data, so it is left out.
        if (!m.oracle)
            continue;
        SCOPED_TRACE(m.type);
        // The largest size is 1,048,577 bytes, one more than a power of two, so the last hash
        // block is incomplete.
        for (size_t size : {size_t{0}, size_t{1}, size_t{(1u << 20) + 1}}) {
            Bytes data(size);
            for (size_t i = 0; i < size; ++i)
                data[i] = static_cast<uint8_t>(i * 7 + 3);
            ASSERT_EQ(Init(m.type), CKR_OK);
            Bytes out(m.length);
            CK_ULONG length = out.size();
            // For size 0 the vector's data pointer may be null, which is valid with a length of 0.
            ASSERT_EQ(p11_->C_Digest(session_, data.data(), data.size(), out.data(), &length), CKR_OK);
            EXPECT_EQ(out, Oracle(m.oracle, data)) << size;
        }
    }
}

TEST_F(DigestEntryPoints, ASecondInitIsRefusedAndTheFirstGoesOn)
{
    ASSERT_EQ(Init(CKM_SHA256), CKR_OK);
    ASSERT_EQ(p11_->C_DigestUpdate(session_, (CK_BYTE_PTR) "ab", 2), CKR_OK);
    EXPECT_EQ(Init(CKM_SHA_1), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(Init(CKM_MD5), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(p11_->C_DigestUpdate(session_, (CK_BYTE_PTR) "c", 1), CKR_OK);
    Bytes out(32);
    CK_ULONG length = out.size();
    ASSERT_EQ(p11_->C_DigestFinal(session_, out.data(), &length), CKR_OK);
    // This is the SHA-256 digest of "abc": the parts "ab" and "c" were joined, and the refused
    // set-ups between them left no trace.
    EXPECT_EQ(out, Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(DigestEntryPoints, RefusedMechanismsAndMissingArguments)
{
    // SM3 is no digest mechanism of the interface, nor is a signature one.
    for (CK_MECHANISM_TYPE type : {CKM_SM2_SM3_SIGN_VERIFY, CKM_SHA256_RSA_PKCS, CKM_VENDOR_DEFINED | 0x401}) {
        EXPECT_EQ(Init(type), CKR_MECHANISM_INVALID) << type;
        CK_ULONG length = 0;
        // Shows that the refused set-up left no operation behind, which would also block the next
        // pass.
        EXPECT_EQ(p11_->C_DigestFinal(session_, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
    }
    EXPECT_EQ(p11_->C_DigestInit(session_, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_DigestUpdate(session_, (CK_BYTE_PTR) "x", 1), CKR_OPERATION_NOT_INITIALIZED);

    // Null pointers never reach the hash, and leave the digest running.
    ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
    CK_ULONG length = 20;
    Bytes out(20);
    EXPECT_EQ(p11_->C_DigestUpdate(session_, nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_Digest(session_, nullptr, 3, out.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_Digest(session_, (CK_BYTE_PTR) "abc", 3, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_DigestFinal(session_, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    // Succeeds only if the refused calls kept both the running digest and the value 20 in length,
    // the exact size of a SHA-1 result.
    ASSERT_EQ(p11_->C_Digest(session_, (CK_BYTE_PTR) "abc", 3, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, Oracle("SHA1", Text("abc")));

    // The session handle is checked before the mechanism pointer: the same null pointer gave
    // CKR_ARGUMENTS_BAD with a valid handle.
    EXPECT_EQ(p11_->C_DigestInit(session_ ^ 1, nullptr), CKR_SESSION_HANDLE_INVALID);
}

// A digest needs neither the initialized library nor the token, so a session opened earlier can
// still start one after C_Finalize and complete it after the token is gone.
TEST_F(DigestEntryPoints, OpenSessionsDigestAfterFinalizeAndAfterTheTokenIsPulled)
{
    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(Init(CKM_SHA256), CKR_OK);
    Pull();
    Bytes out(32);
    CK_ULONG length = out.size();
    ASSERT_EQ(p11_->C_Digest(session_, (CK_BYTE_PTR) "abc", 3, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, Oracle("SHA256", Text("abc")));
}

} // namespace
