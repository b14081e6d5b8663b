/*
 * Tests a TLV reader and writer, and two parsers that split a DER RSA private key and a flat
 * wrapped-key envelope into their parts. Inputs are either literal hex or bytes built with the
 * Tlv, Cat and Sequence helpers. These helpers rely on BuildTlvHeader, so the header tests also
 * compare it with fixed bytes, which keeps an error shared by builder and reader from going
 * unnoticed. Parsed components are pointers into the input buffer, so that buffer has to outlive
 * the record in each test. Malformed input is expected to give -1 or false.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "module/objects/ObjectTestHelpers.h"
#include "objects/RsaPrivateKeyDer.h"
#include "objects/Tlv.h"
#include "objects/WrappedKeyDer.h"

namespace {

// Encodes one complete element in two passes: a null output asks for the total size, then the
// second call fills a buffer of exactly that size. The checks are EXPECT rather than ASSERT
// because googletest's fatal assertions only work in functions returning void.
std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t> &value, uint8_t constructed = 0)
{
    uint32_t length = 0;
    EXPECT_GT(BuildTlvHeader(value.data(), value.size(), 0, constructed, tag, nullptr, &length), 0);
    std::vector<uint8_t> out(length);
    EXPECT_EQ(BuildTlvHeader(value.data(), value.size(), 0, constructed, tag, out.data(), &length),
              static_cast<int>(out.size()));
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Tag 0x10 combined with the constructed bit 0x20 gives the identifier octet 0x30.
std::vector<uint8_t> Sequence(std::initializer_list<std::vector<uint8_t>> parts)
{
    return Tlv(0x10, Cat(parts), 0x20);
}

TEST(Tlv, ParseHeaderCases)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        // When larger than the bytes, the buffer is zero-padded up to it. When smaller, the buffer
        // keeps its size and only the length passed to the parser shrinks, as in the case that
        // declares 4 for five bytes.
        size_t bufferLength; // 0: the bytes' own length
        // Expected return value: the length of the value, or -1. For -1 the tag and offset columns
        // are not compared.
        int result;
        uint32_t tag;
        size_t valueOffset;
    };
    // Worked values: 82 01 0A is a length of 0x010A = 266, and with 4 header bytes it fills 270
    // exactly. In 1F 81 01 the tag digits are base 128 with a continuation bit, so the tag is 1 *
    // 128 + 1 = 0x81. Five length octets are refused even though they encode just 1, and 2^31
    // would not fit the signed result.
    const Case cases[] = {
        {"long length of two bytes", Hex("3082010A"), 270, 266, 0x10, 4},
        {"short length", Hex("0403 AABBCC"), 0, 3, 4, 2},
        {"empty value", Hex("0500"), 0, 0, 5, 2},
        {"indefinite length", Hex("3080 0000"), 0, -1, 0, 0},
        {"value past the buffer", Hex("0205 000000"), 4, -1, 0, 0},
        {"value exactly to the end", Hex("0202 0102"), 0, 2, 2, 2},
        {"high tag number", Hex("1F8101 01 AA"), 0, 1, 0x81, 4},
        {"high tag with first digit 80", Hex("1F8001 00"), 0, -1, 0, 0},
        {"high tag running past the buffer", Hex("1F81"), 0, -1, 0, 0},
        {"no length byte", Hex("1F01"), 0, -1, 0, 0},
        {"five length octets", Hex("0285 0000000001 00"), 0, -1, 0, 0},
        {"length octets past the buffer", Hex("0282 01"), 0, -1, 0, 0},
        {"length of 2^31", Hex("0284 80000000"), 0, -1, 0, 0},
        {"one byte", Hex("30"), 0, -1, 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buffer = c.bytes;
        if (c.bufferLength > buffer.size())
            buffer.resize(c.bufferLength, 0);
        size_t length = c.bufferLength ? c.bufferLength : buffer.size();
        // Recognisable fill values, so that a write to the tag on a failing parse shows up below.
        uint8_t cls = 0xEE, constructed = 0xEE;
        uint32_t tag = 0xEEEE, valueLength = 0xEEEE;
        const uint8_t *value = nullptr;
        int got = ParseTlvHeader(buffer.data(), static_cast<int32_t>(length), &cls, &constructed, &tag, &value,
                                 &valueLength);
        EXPECT_EQ(got, c.result) << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(tag, c.tag) << c.name;
            EXPECT_EQ(value, buffer.data() + c.valueOffset) << c.name;
            EXPECT_EQ(valueLength, static_cast<uint32_t>(c.result)) << c.name;
            // The flag and the class come back as the masked bits of the first octet, not shifted
            // down: constructed is 0 or 0x20.
            EXPECT_EQ(constructed, buffer[0] & 0x20) << c.name;
            EXPECT_EQ(cls, buffer[0] & 0xC0) << c.name;
        } else {
            EXPECT_EQ(tag, 0xEEEEu) << c.name; // outputs untouched on failure
            EXPECT_EQ(value, nullptr) << c.name;
        }
    }
    // A null input fails whatever length is claimed, while null output pointers are accepted and
    // the result is still returned.
    EXPECT_EQ(ParseTlvHeader(nullptr, 10, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    const std::vector<uint8_t> ok = Hex("0400");
    EXPECT_EQ(ParseTlvHeader(ok.data(), 2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(Tlv, BuildHeaderCases)
{
    std::vector<uint8_t> value(300, 0x5A);
    uint32_t length = 0;
    // With no output buffer the call only measures: 1 tag byte, 3 length bytes (82 01 2C, as 300 =
    // 0x012C) and 300 value bytes make 304.
    ASSERT_EQ(BuildTlvHeader(value.data(), 300, 0, 0, 4, nullptr, &length), 304);
    EXPECT_EQ(length, 304u);
    std::vector<uint8_t> out(304);
    ASSERT_EQ(BuildTlvHeader(value.data(), 300, 0, 0, 4, out.data(), &length), 304);
    EXPECT_EQ(Bytes(out.data(), 4), Hex("0482012C"));
    EXPECT_EQ(Bytes(out.data() + 4, 300), value);

    // On input the length is the capacity of the output. One byte too few must fail before
    // anything is written, which the 0xEE fill proves.
    length = 303;
    std::vector<uint8_t> untouched(304, 0xEE);
    EXPECT_EQ(BuildTlvHeader(value.data(), 300, 0, 0, 4, untouched.data(), &length), -1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(304, 0xEE));
    // An output buffer without a capacity is refused, but with both pointers null the size query
    // still works.
    EXPECT_EQ(BuildTlvHeader(value.data(), 300, 0, 0, 4, out.data(), nullptr), -1);
    EXPECT_EQ(BuildTlvHeader(value.data(), 300, 0, 0, 4, nullptr, nullptr), 304);
    EXPECT_EQ(BuildTlvHeader(nullptr, 3, 0, 0, 4, nullptr, nullptr), -1);

    // Every length form and high tag numbers read back as written.
    for (uint32_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
        // Tags 30 and 31 sit on either side of the switch to the multi-byte form. 127 is the
        // largest that fits one base-128 digit, and 200 needs two (81 48). The lengths likewise
        // straddle the points where another length octet is needed.
        for (uint8_t tag : {uint8_t(2), uint8_t(30), uint8_t(31), uint8_t(127), uint8_t(200)}) {
            std::vector<uint8_t> v(n, 0x11);
            std::vector<uint8_t> encoded = Tlv(tag, v, 0x20);
            uint32_t gotTag = 0, gotLength = 0;
            uint8_t constructed = 0;
            const uint8_t *gotValue = nullptr;
            ASSERT_EQ(ParseTlvHeader(encoded.data(), encoded.size(), nullptr, &constructed, &gotTag, &gotValue,
                                     &gotLength),
                      static_cast<int>(n))
                << n << "/" << int(tag);
            EXPECT_EQ(gotTag, tag);
            EXPECT_EQ(constructed, 0x20);
            // The value has to end exactly where the encoding ends, which also holds for an empty
            // value.
            EXPECT_EQ(gotValue + n, encoded.data() + encoded.size());
        }
    }
}

// Reads one key number as big-endian bytes without leading zeros. OpenSSL allocates the BIGNUM
// because the pointer starts out null, so it is freed here.
std::vector<uint8_t> BnParam(EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    std::vector<uint8_t> out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

TEST(RsaPrivateKeyDer, ComponentsOfAnOpenSslKey)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    int length = i2d_PrivateKey(key, nullptr);
    std::vector<uint8_t> der(length);
    // i2d_PrivateKey moves the pointer it is given past the written bytes, so it gets a separate
    // variable.
    unsigned char *p = der.data();
    ASSERT_EQ(i2d_PrivateKey(key, &p), length);

    // The components will point into der, as the range checks below confirm, so der must stay
    // alive and unresized while they are used.
    RsaKeyComponents components{};
    ASSERT_TRUE(ParseRsaPrivateKeyDer(der.data(), der.size(), &components));
    EXPECT_EQ(components.n.length, 256u); // the 257-byte DER value loses its sign byte
    EXPECT_EQ(Bytes(components.e.value, components.e.length), Hex("010001"));
    const struct {
        const DerComponent &component;
        const char *name;
    } expected[] = {
        {components.n, OSSL_PKEY_PARAM_RSA_N},           {components.d, OSSL_PKEY_PARAM_RSA_D},
        {components.p, OSSL_PKEY_PARAM_RSA_FACTOR1},     {components.q, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {components.dP, OSSL_PKEY_PARAM_RSA_EXPONENT1},  {components.dQ, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {components.qInv, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    for (const auto &e : expected) {
        // DER integers are minimal, so without the sign byte they equal OpenSSL's bytes.
        EXPECT_EQ(Bytes(e.component.value, e.component.length), BnParam(key, e.name)) << e.name;
        EXPECT_GE(e.component.value, der.data());
        EXPECT_LE(e.component.value + e.component.length, der.data() + der.size());
    }
    EVP_PKEY_free(key);

    // Every truncation is refused without reading outside the input.
    for (size_t cut = 0; cut < der.size(); cut += 7) {
        // Tries lengths 0, 7, 14 and so on. Copying the prefix into its own vector puts the end of
        // the allocation at the cut, so a memory checker can notice a read beyond it.
        std::vector<uint8_t> part(der.begin(), der.begin() + cut);
        EXPECT_FALSE(ParseRsaPrivateKeyDer(part.data(), part.size(), &components)) << cut;
    }
}

TEST(RsaPrivateKeyDer, SignBytesAndMalformedKeys)
{
    // The braces make a one-byte value holding zero, not an empty value.
    const std::vector<uint8_t> version = Tlv(2, {0});
    std::vector<uint8_t> n(257, 0x42);
    n[0] = 0x00;
    const std::vector<uint8_t> d(255, 0x7F); // no sign byte: stays whole
    const std::vector<uint8_t> e = {0x00, 0x01, 0x00, 0x01}; // e keeps its zero byte
    const std::vector<uint8_t> small = {0x00, 0x80};
    // Order matters: n, e, d, then five small values for p, q, dP, dQ and qInv. The cases below
    // replace entries by index.
    std::vector<std::vector<uint8_t>> integers = {Tlv(2, n), Tlv(2, e), Tlv(2, d)};
    for (int i = 0; i < 5; ++i)
        integers.push_back(Tlv(2, small));

    // The tail goes inside the SEQUENCE after the last integer, and the outer length is computed
    // to cover it.
    auto build = [&](const std::vector<std::vector<uint8_t>> &items, const std::vector<uint8_t> &tail) {
        std::vector<uint8_t> body = version;
        for (const auto &item : items)
            body.insert(body.end(), item.begin(), item.end());
        body.insert(body.end(), tail.begin(), tail.end());
        return Tlv(0x10, body, 0x20);
    };

    RsaKeyComponents c{};
    std::vector<uint8_t> good = build(integers, Hex("0500")); // trailing data is ignored
    ASSERT_TRUE(ParseRsaPrivateKeyDer(good.data(), good.size(), &c));
    EXPECT_EQ(c.n.length, 256u);
    EXPECT_EQ(c.d.length, 255u);
    EXPECT_EQ(Bytes(c.e.value, c.e.length), e);
    // The value 00 80 loses its leading zero and leaves 80, whereas e above is returned with all
    // four bytes.
    EXPECT_EQ(Bytes(c.qInv.value, c.qInv.length), Hex("80"));

    auto wrongTag = integers;
    wrongTag[3] = Tlv(4, small);
    std::vector<uint8_t> bad = build(wrongTag, {});
    EXPECT_FALSE(ParseRsaPrivateKeyDer(bad.data(), bad.size(), &c));
    auto emptyInteger = integers;
    emptyInteger[4] = Tlv(2, {});
    bad = build(emptyInteger, {});
    EXPECT_FALSE(ParseRsaPrivateKeyDer(bad.data(), bad.size(), &c));
    auto missing = integers;
    // Drops the last integer, qInv, leaving a well-formed SEQUENCE that ends too early.
    missing.pop_back();
    bad = build(missing, {});
    EXPECT_FALSE(ParseRsaPrivateKeyDer(bad.data(), bad.size(), &c));
    const std::vector<uint8_t> empty = Hex("3000");
    EXPECT_FALSE(ParseRsaPrivateKeyDer(empty.data(), empty.size(), &c));
    EXPECT_FALSE(ParseRsaPrivateKeyDer(nullptr, 10, &c));
    EXPECT_FALSE(ParseRsaPrivateKeyDer(good.data(), good.size(), nullptr));

    // An inner element claiming more than the outer value holds.
    std::vector<uint8_t> overlong = Sequence({version, Hex("0210 00")});
    EXPECT_FALSE(ParseRsaPrivateKeyDer(overlong.data(), overlong.size(), &c));
}

// Holds the encoded elements of a valid envelope as defaults. A test replaces one member and Der()
// recomputes the outer length, so the change stays the only defect.
struct Envelope {
    std::vector<uint8_t> version = Tlv(2, {0});
    std::vector<uint8_t> keyAlgorithm = Tlv(6, Hex("2A864886F70D010101"));
    std::vector<uint8_t> contentAlgorithm = Tlv(6, Hex("2A864886F70D0307"));
    std::vector<uint8_t> encryptedKey = Tlv(4, std::vector<uint8_t>(128, 0xC3));
    std::vector<uint8_t> encryptedContent = Tlv(4, std::vector<uint8_t>(40, 0xD4));
    std::vector<uint8_t> tail;

    std::vector<uint8_t> Der() const
    {
        return Sequence({version, keyAlgorithm, contentAlgorithm, encryptedKey, encryptedContent, tail});
    }
};

TEST(WrappedKeyDer, GoodEnvelope)
{
    const std::vector<uint8_t> der = Envelope().Der();
    EnvelopeRecord r{};
    ASSERT_TRUE(ParseWrappedKeyDer(der.data(), der.size(), &r));
    EXPECT_EQ(r.version.tag, 2u);
    EXPECT_EQ(r.version.length, 1u);
    EXPECT_EQ(r.keyAlgorithm.kind, 6u);
    EXPECT_EQ(r.keyAlgorithm.length, 9u);
    // Kind and tag are separate fields: here 389 against 6. The key algorithm could not show this,
    // since its kind is also 6.
    EXPECT_EQ(r.contentAlgorithm.kind, 389u);
    EXPECT_EQ(r.contentAlgorithm.tag, 6u);
    EXPECT_EQ(r.encryptedKey.length, 128u);
    EXPECT_EQ(r.encryptedKey.value[0], 0xC3);
    EXPECT_EQ(r.encryptedContent.length, 40u);
    // The content must run to the last byte of the input: the elements take 3 + 11 + 10 + 131 + 42
    // = 197 bytes, plus a 3-byte outer header, 200 in all.
    EXPECT_EQ(r.encryptedContent.value + 40, der.data() + der.size());
}

TEST(WrappedKeyDer, MalformedEnvelopes)
{
    struct Case {
        const char *name;
        std::function<void(Envelope &)> change;
    };
    // The key must be exactly 128 bytes, so both neighbours are refused. Unlike the RSA key
    // parser, this one rejects data after the last element, whether a stray byte or a complete
    // element.
    const Case cases[] = {
        {"encrypted key of 129 bytes", [](Envelope &e) { e.encryptedKey = Tlv(4, std::vector<uint8_t>(129, 1)); }},
        {"encrypted key of 127 bytes", [](Envelope &e) { e.encryptedKey = Tlv(4, std::vector<uint8_t>(127, 1)); }},
        {"one byte after the content", [](Envelope &e) { e.tail = {0}; }},
        {"a whole element after the content", [](Envelope &e) { e.tail = Tlv(4, {1}); }},
        {"version not an INTEGER", [](Envelope &e) { e.version = Tlv(4, {0}); }},
        {"identifier not an OID", [](Envelope &e) { e.contentAlgorithm = Tlv(5, {}); }},
        {"content missing", [](Envelope &e) { e.encryptedContent.clear(); }},
        {"content not an OCTET STRING", [](Envelope &e) { e.encryptedContent = Tlv(3, {0}); }},
    };
    for (const auto &c : cases) {
        // A fresh envelope per case keeps one change from leaking into the next.
        Envelope envelope;
        c.change(envelope);
        const std::vector<uint8_t> der = envelope.Der();
        EnvelopeRecord r{};
        EXPECT_FALSE(ParseWrappedKeyDer(der.data(), der.size(), &r)) << c.name;
    }
    // Tries each length from 0 to one short of the whole, passing a shorter size over the same
    // full buffer.
    const std::vector<uint8_t> der = Envelope().Der();
    EnvelopeRecord r{};
    for (size_t cut = 0; cut < der.size(); ++cut)
        EXPECT_FALSE(ParseWrappedKeyDer(der.data(), cut, &r)) << cut;
    EXPECT_FALSE(ParseWrappedKeyDer(nullptr, 10, &r));
}

} // namespace
