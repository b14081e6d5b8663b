/*
 * Checks the text and certificate helpers: Base64, PEM to DER, finding the serial number in DER,
 * argument splitting and password grading. Expected values come from tables or, for certificates,
 * from OpenSSL, which supplies the DER, the PEM and the encoded serial of one and the same
 * certificate. The return codes are checked as closely as the output, and they differ by function:
 * too little room is -2 from Base64Decode but 0 from Base64Encode, PemToDer and
 * GetCertSerialNumber.
 */
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/CertSerialNumber.h"
#include "core/PasswordStrength.h"
#include "core/PemToDer.h"
#include "core/SplitArguments.h"

namespace {

std::vector<uint8_t> Bytes(const std::string &s)
{
    return {s.begin(), s.end()};
}

std::string Encode(const std::vector<uint8_t> &in)
{
    // Four characters per whole group of three bytes, and 8 more for a padded last group and the
    // closing zero.
    std::vector<char> out(in.size() / 3 * 4 + 8);
    const size_t n = Base64Encode(out.data(), out.size(), in.data(), in.size());
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

TEST(Base64, EncodesKnownTexts)
{
    EXPECT_EQ(Encode(Bytes("abc")), "YWJj");
    EXPECT_EQ(Encode(Bytes("ab")), "YWI=");
    EXPECT_EQ(Encode(Bytes("a")), "YQ==");
    EXPECT_EQ(Encode(Bytes("")), "");
    // The bits of FB FF BF split into 62, 63, 62, 63, which covers both non-alphanumeric
    // characters.
    EXPECT_EQ(Encode({0xFB, 0xFF, 0xBF}), "+/+/");

    char small[4];
    EXPECT_EQ(Base64Encode(small, sizeof small, reinterpret_cast<const uint8_t *>("abc"), 3), 0u)
        << "no room for the closing zero";
}

TEST(Base64, DecodeCharClasses)
{
    EXPECT_EQ(Base64DecodeChar('A'), 0);
    EXPECT_EQ(Base64DecodeChar('z'), 51);
    EXPECT_EQ(Base64DecodeChar('9'), 61);
    EXPECT_EQ(Base64DecodeChar('+'), 62);
    EXPECT_EQ(Base64DecodeChar('/'), 63);
    // Padding counts as zero bits. Line breaks get -1 and other foreign characters -2, so a caller
    // can tell them apart.
    EXPECT_EQ(Base64DecodeChar('='), 0);
    EXPECT_EQ(Base64DecodeChar('\n'), -1);
    EXPECT_EQ(Base64DecodeChar('\r'), -1);
    EXPECT_EQ(Base64DecodeChar(' '), -2);
    EXPECT_EQ(Base64DecodeChar('-'), -2);
}

TEST(Base64, DecodesAndRefusesMalformedText)
{
    // Padding is accepted only at the very end, so "YW=j" and "YQ==YWJj" fail. Line breaks fail
    // here as well, although PemToDer accepts them inside a body.
    const struct {
        const char *text;
        long expected;
    } cases[] = {
        {"YWJj", 3}, {"YWI=", 2}, {"YQ==", 1},  {"", 0},       {"YWJ", -1},  {"YW=j", -1},
        {"Y===", -1}, {"YW J", -1}, {"YW\nJ", -1}, {"YQ==YWJj", -1}, {"YWJjYQ==", 4},
    };
    for (const auto &c : cases) {
        uint8_t out[16] = {};
        EXPECT_EQ(Base64Decode(out, sizeof out, c.text, std::strlen(c.text)), c.expected) << c.text;
    }
    uint8_t two[2];
    // The text decodes to three bytes and there is room for two.
    EXPECT_EQ(Base64Decode(two, sizeof two, "YWJj", 4), -2);
}

TEST(Base64, RoundTripsEveryLength)
{
    std::vector<uint8_t> data;
    // The data grows by one byte per pass, from 0 to 69, so each padding case comes up many times.
    for (int n = 0; n < 70; ++n) {
        const std::string text = Encode(data);
        ASSERT_EQ(text.size(), (data.size() + 2) / 3 * 4);
        // The spare byte keeps the buffer from being empty at length 0.
        std::vector<uint8_t> back(data.size() + 1);
        ASSERT_EQ(Base64Decode(back.data(), back.size(), text.data(), text.size()), static_cast<long>(data.size()));
        back.resize(data.size());
        EXPECT_EQ(back, data);
        data.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}

// A certificate made by OpenSSL, independent of the code under test.
struct Certificate {
    std::vector<uint8_t> der;
    std::string pem;
    // The whole DER INTEGER, with tag and length bytes, since that is what GetCertSerialNumber
    // returns.
    std::vector<uint8_t> serialElement;
};

// Makes a self-signed certificate. Without the version, the DER leaves that element out and the
// serial comes first in the inner sequence. serialBits is the index of a bit to set: 8 gives 0x100
// + 0x1234 = 0x1334, while 159 sets the top bit of the twentieth byte, so that DER puts a zero
// byte in front and the content is 21 bytes long.
Certificate MakeCertificate(bool withVersion, long serialBits)
{
    Certificate out;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *crt = X509_new();
    if (withVersion)
        X509_set_version(crt, 2);
    BIGNUM *serial = BN_new();
    BN_set_bit(serial, static_cast<int>(serialBits));
    BN_add_word(serial, 0x1234);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(crt));
    X509_gmtime_adj(X509_getm_notBefore(crt), 0);
    X509_gmtime_adj(X509_getm_notAfter(crt), 3600);
    X509_NAME *name = X509_get_subject_name(crt);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("t"), -1, -1, 0);
    X509_set_issuer_name(crt, name);
    X509_set_pubkey(crt, key);
    X509_sign(crt, key, EVP_sha256());

    // The first call only measures. The second writes and moves the pointer it is given, hence the
    // separate p.
    out.der.resize(static_cast<size_t>(i2d_X509(crt, nullptr)));
    unsigned char *p = out.der.data();
    i2d_X509(crt, &p);
    out.serialElement.resize(static_cast<size_t>(i2d_ASN1_INTEGER(X509_get_serialNumber(crt), nullptr)));
    p = out.serialElement.data();
    i2d_ASN1_INTEGER(X509_get_serialNumber(crt), &p);

    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, crt);
    char *text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    // The text still belongs to the BIO, so it is copied before BIO_free.
    out.pem.assign(text, static_cast<size_t>(length));
    BIO_free(bio);
    BN_free(serial);
    X509_free(crt);
    EVP_PKEY_free(key);
    return out;
}

std::string WithCrlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

TEST(PemToDer, DecodesCertificatesWithLfAndCrlf)
{
    const Certificate cert = MakeCertificate(true, 64);
    for (const std::string &pem : {cert.pem, WithCrlf(cert.pem)}) {
        // The buffer is larger than needed, so the length has to come from the return value.
        std::vector<uint8_t> der(cert.der.size() + 16);
        const long n = PemToDer(pem.data(), pem.size(), der.data(), der.size());
        ASSERT_EQ(n, static_cast<long>(cert.der.size()));
        der.resize(static_cast<size_t>(n));
        EXPECT_EQ(der, cert.der);
    }
}

TEST(PemToDer, SmallCapacityWritesNothing)
{
    const Certificate cert = MakeCertificate(true, 64);
    // Half the needed room; the 0xEE filling shows whether anything was written before the
    // refusal.
    std::vector<uint8_t> der(cert.der.size() / 2, 0xEE);
    EXPECT_EQ(PemToDer(cert.pem.data(), cert.pem.size(), der.data(), der.size()), 0);
    for (uint8_t b : der)
        ASSERT_EQ(b, 0xEE);
}

TEST(PemToDer, MalformedTexts)
{
    const struct {
        std::string text;
        long expected;
    } cases[] = {
        {"-----BEGIN X-----\n YWJj\n-----END X-----\n", -1},   // body starts with a blank
        {"-----BEGIN X\nYWJj\n", -1},                          // BEGIN line never closed
        {"-----BEGIN X-----\r\n\r\n", -1},                     // no body
        {"-----BEGIN X-----\nYWJ\n-----END X-----\n", -1},     // body not whole groups
        {"-----BEGIN X-----\nYW\nJj\n-----END X-----\n", 3},   // line breaks dropped
        {"\r\nYWJj\r\n", 3},                                   // bare Base64
        {"YWJj", 3},
        {"", -1},
    };
    for (const auto &c : cases) {
        uint8_t out[16] = {};
        EXPECT_EQ(PemToDer(c.text.data(), c.text.size(), out, sizeof out), c.expected) << c.text;
    }
}

TEST(PemToDer, NeverReadsBeyondTheLength)
{
    // The length stops inside the body: the rest of the buffer must not count.
    const std::string text = "-----BEGIN X-----\nYWJjYWJj\n-----END X-----\n";
    uint8_t out[16] = {};
    // The BEGIN line takes 18 bytes with its line break, so 22 leaves just "YWJj", which is three
    // bytes. The missing END line is no error.
    EXPECT_EQ(PemToDer(text.data(), 22, out, sizeof out), 3);
}

TEST(CertSerialNumber, FindsTheSerialElement)
{
    // Four certificates: the serial as first or second element, each with a short and a long
    // value.
    for (bool withVersion : {true, false}) {
        for (long bits : {8L, 159L}) {
            const Certificate cert = MakeCertificate(withVersion, bits);
            SCOPED_TRACE(std::to_string(withVersion) + "/" + std::to_string(bits));
            // A null output asks for the size only.
            const long size = GetCertSerialNumber(cert.der.data(), cert.der.size(), nullptr, 0);
            ASSERT_EQ(size, static_cast<long>(cert.serialElement.size()));
            std::vector<uint8_t> out(static_cast<size_t>(size));
            EXPECT_EQ(GetCertSerialNumber(cert.der.data(), cert.der.size(), out.data(), out.size()), size);
            EXPECT_EQ(out, cert.serialElement);
            // One byte too few gives 0, not a cut serial.
            EXPECT_EQ(GetCertSerialNumber(cert.der.data(), cert.der.size(), out.data(), out.size() - 1), 0);
        }
    }
}

TEST(CertSerialNumber, RefusesOtherStructures)
{
    const Certificate cert = MakeCertificate(true, 64);
    uint8_t out[64];
    EXPECT_EQ(GetCertSerialNumber(nullptr, 10, out, sizeof out), -1);
    // Tag 0x31 is a SET where the outer SEQUENCE (0x30) is expected.
    const uint8_t notSequence[] = {0x31, 0x03, 0x30, 0x01, 0x02};
    EXPECT_EQ(GetCertSerialNumber(notSequence, sizeof notSequence, out, sizeof out), -2);
    // The outer SEQUENCE holds an INTEGER directly, with no inner sequence around it.
    const uint8_t noTbs[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(GetCertSerialNumber(noTbs, sizeof noTbs, out, sizeof out), -3);
    // The smallest accepted input: two nested sequences around the INTEGER 02 01 05, whose three
    // bytes are the result.
    const uint8_t bare[] = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(GetCertSerialNumber(bare, sizeof bare, out, sizeof out), 3);
    // Every cut of a real certificate before the serial's end is refused.
    const auto at = std::search(cert.der.begin(), cert.der.end(), cert.serialElement.begin(), cert.serialElement.end());
    ASSERT_NE(at, cert.der.end());
    const size_t serialEnd = static_cast<size_t>(at - cert.der.begin()) + cert.serialElement.size();
    for (size_t n = 1; n < serialEnd; ++n) {
        // A copy of its own for each cut, so the rest of the certificate does not lie behind its
        // end.
        std::vector<uint8_t> cut(cert.der.begin(), cert.der.begin() + static_cast<long>(n));
        EXPECT_EQ(GetCertSerialNumber(cut.data(), cut.size(), out, sizeof out), -3) << n;
    }
}

TEST(SplitArguments, SplitsLikeAShell)
{
    // A quoted word of nothing but blanks is dropped, yet the result is still true; only empty or
    // null text gives false. A quote inside a word is an ordinary character, and an unclosed one
    // runs to the end.
    const struct {
        const char *text;
        bool result;
        std::vector<std::string> words;
    } cases[] = {
        {"one two \"three four\" five", true, {"one", "two", "three four", "five"}},
        {"\"\"", true, {}},
        {"\" \t \" x", true, {"x"}},
        {"  a\t\tb  ", true, {"a", "b"}},
        {"\"open quote", true, {"open quote"}},
        {"a\"b c", true, {"a\"b", "c"}},
        {"", false, {}},
    };
    for (const auto &c : cases) {
        // The old content must be gone afterwards, even when the call returns false.
        std::vector<std::string> words{"stale"};
        EXPECT_EQ(SplitArguments(c.text, words), c.result) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
    std::vector<std::string> words;
    EXPECT_FALSE(SplitArguments(nullptr, words));
}

TEST(PasswordStrength, GradesByClassesAndLength)
{
    // Several rows sit on either side of a limit: 16 lower-case letters give -1 and 17 give 0,
    // "1234567!" gives 0 and one more digit gives 1. "a1B!" reaches 1 with four characters,
    // whereas "aB!c", without a digit, needs a fifth. Four blanks grade like four exclamation
    // marks, and bytes outside printable ASCII earn nothing.
    const struct {
        std::string password;
        int expected;
    } cases[] = {
        {"", -1},
        {"aB!", -1},
        {"abcdefgh", -1},
        {"abc123", 0},
        {"aB!c", 0},
        {"aB!cD", 1},
        {"a1B!", 1},
        {"abcdefghijklmnopq", 0},
        {"abcdefghijklmnop", -1},
        {"!!!!", 0},
        {"!!!!!!!!!!!!!!!!!", 1},
        {"12345678!", 1},
        {"1234567!", 0},
        {"ABCD1234", 0},
        {"Abcd1234", 1},
        {"    ", 0},
        {std::string("\x01\x02\x7f\x80", 4), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CheckPasswordStrength(c.password.data(), static_cast<long>(c.password.size())), c.expected)
            << c.password;
    // The length is signed, and a negative one grades like a password that is too short.
    EXPECT_EQ(CheckPasswordStrength("abcd", -3), -1);
}

} // namespace
