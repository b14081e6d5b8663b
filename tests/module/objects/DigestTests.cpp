/*
 * Checks the digest classes behind CDigestObj, and the sm3_* functions under their own names,
 * against known answers. The object tests walk kClasses, where a row gives a factory, the expected
 * name and length, and the OpenSSL algorithm to compare with. Digest drives an object through
 * Init, Update and Final, in that order, and OpenSslDigest hashes the same bytes independently.
 * The SM3 functions are also run directly on a context, because their output size is chosen by a
 * bit count.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "module/objects/ObjectTestHelpers.h"
#include "objects/CMD2Obj.h"
#include "objects/CMD5Obj.h"
#include "objects/CSHA1Obj.h"
#include "objects/CSHA224Obj.h"
#include "objects/CSHA256Obj.h"
#include "objects/CSHA384Obj.h"
#include "objects/CSHA512Obj.h"
#include "objects/CSM3Obj.h"
#include "objects/Sm3.h"

namespace {

// With part 0 the data goes in as one Update; otherwise in pieces of at most part bytes, so 130
// bytes with part 64 arrive as 64, 64 and 2. Empty data with a nonzero part makes no Update call,
// so Final then follows Init directly.
std::vector<uint8_t> Digest(CDigestObj &digest, const std::vector<uint8_t> &data, size_t part = 0)
{
    // Starting with Init lets callers pass the same object again and again.
    digest.Init();
    if (part == 0) {
        digest.Update(data.data(), static_cast<uint32_t>(data.size()));
    } else {
        for (size_t at = 0; at < data.size(); at += part) {
            size_t n = std::min(part, data.size() - at);
            digest.Update(data.data() + at, static_cast<uint32_t>(n));
        }
    }
    std::vector<uint8_t> out(digest.GetDigestLength());
    digest.Final(out.data());
    return out;
}

std::vector<uint8_t> OpenSslDigest(const char *name, const std::vector<uint8_t> &data)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    // EXPECT_NE records the failure but carries on, and the ASSERT forms cannot be used in a
    // function that returns a value, so null needs its own exit.
    if (!md)
        return {};
    std::vector<uint8_t> out(EVP_MD_get_size(md));
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    EVP_MD_free(md);
    return out;
}

std::vector<uint8_t> Text(const char *s)
{
    return Bytes(s, std::strlen(s));
}

// The bytes run 7, 138, 13 and so on. The multiplier is odd, so the sequence repeats only after
// 256 bytes and neighbouring 64-byte blocks differ; a skipped or swapped block changes the digest.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    return data;
}

// make builds a fresh object for each test. typeName is also the failure label, and the prefix
// test uses it to pick out SM3.
struct DigestClass {
    std::function<std::unique_ptr<CDigestObj>()> make;
    const char *typeName;
    uint32_t length;
    const char *openSslName; // null: no independent implementation here
};

const DigestClass kClasses[] = {
    {[] { return std::make_unique<CMD2Obj>(); }, "MD2 Object", 16, nullptr},
    {[] { return std::make_unique<CMD5Obj>(); }, "MD5 Object", 16, "MD5"},
    {[] { return std::make_unique<CSHA1Obj>(); }, "SHA-1 Object", 20, "SHA1"},
    {[] { return std::make_unique<CSHA224Obj>(); }, "SHA-224 Object", 28, "SHA224"},
    {[] { return std::make_unique<CSHA256Obj>(); }, "SHA-256 Object", 32, "SHA256"},
    {[] { return std::make_unique<CSHA384Obj>(); }, "SHA-384 Object", 48, "SHA384"},
    {[] { return std::make_unique<CSHA512Obj>(); }, "SHA-512 Object", 64, "SHA512"},
    {[] { return std::make_unique<CSM3Obj>(); }, "SM3 Object", 32, "SM3"},
};

TEST(Digests, AgreeWithOpenSslInOneCallAndInParts)
{
    for (const auto &c : kClasses) {
        SCOPED_TRACE(c.typeName);
        auto digest = c.make();
        EXPECT_EQ(digest->GetTypeName(), c.typeName);
        EXPECT_EQ(digest->GetDigestLength(), c.length);
        // The lengths sit around the padding limits. With 64-byte blocks, 55 bytes still leave
        // room for the padding byte and 8-byte length, while 56 need another block; SHA-384 and
        // SHA-512 reach the same limit at 111 and 112.
        for (size_t n : {0, 1, 55, 56, 63, 64, 65, 111, 112, 128, 1000}) {
            const std::vector<uint8_t> data = Pattern(n);
            const std::vector<uint8_t> whole = Digest(*digest, data);
            ASSERT_EQ(whole.size(), c.length);
            if (c.openSslName) {
                EXPECT_EQ(whole, OpenSslDigest(c.openSslName, data)) << n;
            }
            // Pieces of 63 leave a 64-byte block one byte short, so the next Update straddles the
            // boundary; pieces of 64 arrive exactly on it.
            for (size_t part : {1, 63, 64})
                EXPECT_EQ(Digest(*digest, data, part), whole) << n << "/" << part;
        }
    }
}

TEST(Digests, Md2PublishedVectors)
{
    // RFC 1319, appendix A.5.
    const struct {
        const char *message;
        const char *digest;
    } vectors[] = {
        {"", "8350e5a3e24c153df2275c9f80692773"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
    };
    // One object serves all the vectors, so state left from one message would spoil the next.
    CMD2Obj md2;
    for (const auto &v : vectors)
        EXPECT_EQ(Digest(md2, Text(v.message)), Hex(v.digest)) << v.message;
}

TEST(Digests, PrefixesAsTheTokensExpectThem)
{
    for (const auto &c : kClasses) {
        auto digest = c.make();
        const bool sm3 = std::string(c.typeName) == "SM3 Object";
        const std::vector<uint8_t> expected = sm3 ? Hex("302E300A06082A819C914501831104 20") : std::vector<uint8_t>(20, 0);
        // This must stop the test on a mismatch, since out is sized from the expected prefix and
        // not from what the object reports.
        ASSERT_EQ(digest->GetPrefixLength(), expected.size()) << c.typeName;
        std::vector<uint8_t> out(expected.size(), 0xEE);
        digest->GetPrefix(out.data(), out.size());
        EXPECT_EQ(out, expected) << c.typeName;

        // Any other length copies nothing.
        std::vector<uint8_t> untouched(24, 0xEE);
        // The requested length is deliberately the wrong one for the class. The buffer is larger
        // than either length, so a mistaken copy would stay in bounds and show up.
        digest->GetPrefix(untouched.data(), sm3 ? 20 : 16);
        EXPECT_EQ(untouched, std::vector<uint8_t>(24, 0xEE)) << c.typeName;
    }
}

TEST(Digests, NullFinalWritesNothingAndObjectsCanBeReused)
{
    for (const auto &c : kClasses) {
        auto digest = c.make();
        digest->Init();
        digest->Update(nullptr, 0);
        digest->Final(nullptr);
        EXPECT_EQ(Digest(*digest, Text("abc")), Digest(*digest, Text("abc"))) << c.typeName;
    }
}

std::vector<uint8_t> Sm3(const std::vector<uint8_t> &data, uint32_t bits)
{
    SM3_CONTEXT ctx;
    sm3_starts(&ctx, bits);
    sm3_update(&ctx, data.data(), data.size());
    // sm3_finish takes no length, so the buffer must be sized from the same bit count that was
    // given to sm3_starts.
    std::vector<uint8_t> out(sm3_output_length(bits));
    sm3_finish(&ctx, out.data());
    return out;
}

TEST(Sm3, PublishedExamples)
{
    // GB/T 32905-2016, examples 1 and 2, and the digest of the empty message.
    EXPECT_EQ(Sm3(Text("abc"), 256), Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    std::string abcd;
    // Sixteen repeats make 64 bytes, exactly one block, so the padding falls entirely into a
    // second block.
    for (int i = 0; i < 16; ++i)
        abcd += "abcd";
    EXPECT_EQ(Sm3(Text(abcd.c_str()), 256), Hex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"));
    EXPECT_EQ(Sm3({}, 256), Hex("1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"));
}

TEST(Sm3, AgreesWithOpenSslAcrossBlockBoundaries)
{
    for (size_t n = 0; n <= 200; ++n) {
        const std::vector<uint8_t> data = Pattern(n);
        ASSERT_EQ(Sm3(data, 256), OpenSslDigest("SM3", data)) << n;
    }
}

// Builds an expected short digest from a full one. Each inner list names the big-endian 32-bit
// words to XOR together, and each result adds four bytes: {2, 6} combines bytes 8 to 11 with bytes
// 24 to 27.
std::vector<uint8_t> Words(const std::vector<uint8_t> &digest, std::initializer_list<std::initializer_list<int>> folds)
{
    auto word = [&](int i) {
        // The casts come before the shifts because a uint8_t would otherwise be promoted to int,
        // and a top byte of 0x80 or more would reach its sign bit.
        return static_cast<uint32_t>(digest[4 * i]) << 24 | static_cast<uint32_t>(digest[4 * i + 1]) << 16 |
               static_cast<uint32_t>(digest[4 * i + 2]) << 8 | digest[4 * i + 3];
    };
    std::vector<uint8_t> out;
    for (const auto &fold : folds) {
        uint32_t v = 0;
        for (int i : fold)
            v ^= word(i);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    }
    return out;
}

TEST(Sm3, ShortOutputsFoldTheChainingWords)
{
    const std::vector<uint8_t> data = Text("fold me");
    const std::vector<uint8_t> full = Sm3(data, 256);
    // Five folds of four bytes give the 20 bytes of a 160-bit output; the 192-bit form has six
    // folds and a different list, so neither is a truncation of the other.
    EXPECT_EQ(Sm3(data, 160), Words(full, {{0, 1, 4}, {1, 2, 5}, {2, 6}, {3, 7}, {3, 6}}));
    EXPECT_EQ(Sm3(data, 192), Words(full, {{0, 1, 4}, {1, 5}, {2, 6}, {3, 7}, {2, 5}, {3, 6}}));
    EXPECT_EQ(Sm3(data, 128), full); // any other size is the full digest
}

} // namespace
