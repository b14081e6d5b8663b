// The key import's pieces without a token: the dumps, the template
// readers and the readers of the envelopes and the carried key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "p11/UnwrapBody.h"
#include "module/p11/OpensslEnvelope.h"

namespace {

using envelope::Bytes;
using envelope::Cat;
using envelope::Filled;
using envelope::Tlv;

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// data also fails when the file is missing.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link at the path would show its own mode and not its target's. The mask 07777
// keeps the setuid, setgid and sticky bits, so a stray one breaks the comparison with 0600 too. A
// path that cannot be read gives 0, which none of the expected modes equals.
mode_t Mode(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives each test a fresh directory, so links, FIFOs and modes left by one test cannot reach the
// next. der_ and plain_ are the two paths WriteUnwrapDumpsIn fills, in that order, and tests put
// obstacles there before calling Write.
class UnwrapDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/unwrap-dumps.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        der_ = dir_ + "/zire.der";
        plain_ = dir_ + "/zire";
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    bool Write(const std::string &data)
    {
        return WriteUnwrapDumpsIn(dir_, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }

    std::string dir_, der_, plain_;
};

TEST_F(UnwrapDumps, BothFilesHoldExactlyTheDataWithOwnerOnlyModeAndAShorterRewriteCutsThem)
{
    // With the process mask cleared, a file created with too wide a mode shows it. Under a usual
    // mask such as 077 the group and other bits would vanish and the 0600 checks would pass
    // regardless.
    const mode_t old = umask(0);
    ASSERT_TRUE(Write(std::string(300, 'x')));
    umask(old);
    EXPECT_EQ(ReadFile(der_), std::string(300, 'x'));
    EXPECT_EQ(ReadFile(plain_), std::string(300, 'x'));
    EXPECT_EQ(Mode(der_), 0600u);
    EXPECT_EQ(Mode(plain_), 0600u);

    // Five bytes over 300: a writer that did not truncate would leave "short" followed by 295 old
    // x characters.
    ASSERT_TRUE(Write("short"));
    EXPECT_EQ(ReadFile(der_), "short");
    EXPECT_EQ(ReadFile(plain_), "short");
}

TEST_F(UnwrapDumps, AnOlderFileOfAWiderModeBecomesOwnerOnly)
{
    { std::ofstream(der_) << "old"; }
    // The mode is set explicitly because the one ofstream creates depends on the umask. A mode
    // passed to open applies just to a file being created, so an existing file has to be narrowed
    // separately.
    ASSERT_EQ(chmod(der_.c_str(), 0644), 0);
    ASSERT_TRUE(Write("new"));
    EXPECT_EQ(Mode(der_), 0600u);
    EXPECT_EQ(ReadFile(der_), "new");
}

TEST_F(UnwrapDumps, ALinkAtTheDerPathFailsAndItsTargetStaysUntouched)
{
    const std::string target = dir_ + "/victim";
    { std::ofstream(target) << "precious"; }
    // The target is readable by all, so a chmod that went through the link would show as 0600,
    // just as a write through it would change the text.
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(symlink(target.c_str(), der_.c_str()), 0);
    EXPECT_FALSE(Write("attack"));
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_EQ(Mode(target), 0644u);
    // zire comes after zire.der and is not written either.
    EXPECT_EQ(access(plain_.c_str(), F_OK), -1);
}

// The two paths are not equal: a link at the first fails the whole call, while one at the second
// leaves the result true and the first file written.
TEST_F(UnwrapDumps, ALinkAtTheSecondPathIsPassedOverWithItsTargetUntouched)
{
    const std::string target = dir_ + "/victim";
    { std::ofstream(target) << "precious"; }
    ASSERT_EQ(symlink(target.c_str(), plain_.c_str()), 0);
    EXPECT_TRUE(Write("data"));
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_EQ(ReadFile(der_), "data");
}

// Opening a FIFO for writing normally blocks until a reader appears, so a writer that waited would
// hang here instead of failing an expectation. The FIFO is unlinked before mkdir because both need
// the same name.
TEST_F(UnwrapDumps, AFifoOrADirectoryAtTheDerPathFailsWithoutWaiting)
{
    ASSERT_EQ(mkfifo(der_.c_str(), 0600), 0);
    EXPECT_FALSE(Write("data"));
    ASSERT_EQ(unlink(der_.c_str()), 0);
    ASSERT_EQ(mkdir(der_.c_str(), 0700), 0);
    EXPECT_FALSE(Write("data"));
}

// The writer does not create its directory; the caller must supply one that exists.
TEST_F(UnwrapDumps, AMissingDirectoryFails)
{
    EXPECT_FALSE(WriteUnwrapDumpsIn(dir_ + "/absent", reinterpret_cast<const uint8_t *>("x"), 1));
}

// --- templates ---

CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
// CK_ATTRIBUTE takes a non-const pointer to its value, so the classes have to be variables whose
// addresses the templates can hold.
CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;

TEST(UnwrapTemplates, FindTemplateAttributeGivesTheFirstEntryOfTheType)
{
    uint8_t a = 1, b = 2;
    CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &a, 1}, {CKA_LABEL, &a, 1}, {CKA_LABEL, &b, 1}};
    const CK_ATTRIBUTE *entry = nullptr;
    ASSERT_EQ(FindTemplateAttribute(tmpl, 3, CKA_LABEL, &entry), CKR_OK);
    EXPECT_EQ(entry, &tmpl[1]);
    // A failed search leaves the output pointer as it was, here still at tmpl[1] from the call
    // before. Callers must therefore go by the return code and not by whether the pointer is set.
    EXPECT_EQ(FindTemplateAttribute(tmpl, 3, CKA_ID, &entry), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(entry, &tmpl[1]);
    // With a count of 1 the search may see just the CKA_TOKEN entry, although label entries follow
    // it in memory.
    EXPECT_EQ(FindTemplateAttribute(tmpl, 1, CKA_LABEL, &entry), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(FindTemplateAttribute(nullptr, 0, CKA_LABEL, &entry), CKR_TEMPLATE_INCOMPLETE);
}

TEST(UnwrapTemplates, ClassMustBeThereReadableAndAllowed)
{
    // Holds the right class number in four bytes, where CK_OBJECT_CLASS is an unsigned long of
    // eight on 64-bit Unix systems. The reader must compare ulValueLen before reading, or it would
    // run past this variable.
    uint32_t shortClass = CKO_PRIVATE_KEY;
    struct Case {
        const char *name;
        CK_ATTRIBUTE entry;
        CK_RV want;
    } cases[] = {
        {"private", {CKA_CLASS, &privateClass, sizeof privateClass}, CKR_OK},
        {"secret", {CKA_CLASS, &secretClass, sizeof secretClass}, CKR_OK},
        {"public", {CKA_CLASS, &publicClass, sizeof publicClass}, CKR_TEMPLATE_INCOMPLETE},
        {"four bytes", {CKA_CLASS, &shortClass, sizeof shortClass}, CKR_TEMPLATE_INCOMPLETE},
        {"no value", {CKA_CLASS, nullptr, sizeof privateClass}, CKR_TEMPLATE_INCOMPLETE},
        {"no class", {CKA_LABEL, &privateClass, sizeof privateClass}, CKR_TEMPLATE_INCOMPLETE},
    };
    // The address of the single entry serves as a template of length one, so the result depends on
    // that entry alone.
    for (const Case &c : cases)
        EXPECT_EQ(CheckTemplateClass(&c.entry, 1, {CKO_PRIVATE_KEY, CKO_SECRET_KEY}), c.want) << c.name;
}

TEST(UnwrapTemplates, RsaNamesAreTheTextsUpToTheirFirstZeroAndTheIdEndsInOneZero)
{
    // The array is 14 bytes long: "Imported" is 8, then a zero, "tail", and the literal's own
    // ending zero. The label stops at the first zero and so keeps 8.
    char label[] = "Imported\0tail";
    char id[] = {'k', '1'};
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
    RsaKeyNames names;
    ASSERT_EQ(ReadRsaKeyNames(tmpl, 2, &names), CKR_OK);
    EXPECT_EQ(names.label, Bytes(label, label + 8));
    // The value has no zero of its own, so the reader appends one and two bytes become three. The
    // label gets no such ending.
    EXPECT_EQ(names.id, (Bytes{'k', '1', 0}));

    // Reuses the filled names on purpose: an empty template must clear the old label and reduce
    // the id to its lone ending zero, not leave earlier values behind.
    ASSERT_EQ(ReadRsaKeyNames(nullptr, 0, &names), CKR_OK);
    EXPECT_TRUE(names.label.empty());
    EXPECT_EQ(names.id, Bytes{0});
}

TEST(UnwrapTemplates, RsaTextsOfOneHundredBytesAreRefused)
{
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
        // The longest text accepted is 99 bytes. The same entry is then grown to 100 and refused,
        // and a zero at index 10 makes it a text of 10 bytes, which passes although the value is
        // still 100 long.
        Bytes text(99, 'a');
        CK_ATTRIBUTE entry{type, text.data(), text.size()};
        RsaKeyNames names;
        EXPECT_EQ(ReadRsaKeyNames(&entry, 1, &names), CKR_OK);
        text.push_back('a');
        // push_back may move the vector's storage, so the entry is rebuilt with the new pointer
        // and length.
        entry = {type, text.data(), text.size()};
        EXPECT_EQ(ReadRsaKeyNames(&entry, 1, &names), CKR_ATTRIBUTE_VALUE_INVALID);
        // Only the text counts: a long value with an early zero is fine.
        text[10] = 0;
        EXPECT_EQ(ReadRsaKeyNames(&entry, 1, &names), CKR_OK);
        // A null pointer with a length of 5 is an invalid value, not a missing attribute, which
        // would have been accepted.
        entry = {type, nullptr, 5};
        EXPECT_EQ(ReadRsaKeyNames(&entry, 1, &names), CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

// Unlike the RSA names, these are not cut at a zero and get no ending one: the id with a zero in
// its middle keeps all three bytes. The limit is 100 bytes inclusive, so 100 passes and 101 is
// refused.
TEST(UnwrapTemplates, Sm2NamesKeepTheirLengthsAndMissingOnesAreOneHundredZeros)
{
    Bytes label(100, 'L');
    char id[] = {'i', 0, 'd'};
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label.data(), label.size()}, {CKA_ID, id, sizeof id}};
    Sm2KeyNames names;
    ASSERT_EQ(ReadSm2KeyNames(tmpl, 2, &names), CKR_OK);
    EXPECT_EQ(names.label, label);
    EXPECT_EQ(names.id, Bytes(id, id + 3));
    EXPECT_EQ(names.curve, Bytes(100, 0));

    label.push_back('L');
    tmpl[0] = {CKA_LABEL, label.data(), label.size()};
    EXPECT_EQ(ReadSm2KeyNames(tmpl, 2, &names), CKR_ATTRIBUTE_VALUE_INVALID);
    // The curve name has the same limit as the label. The template holds no other entry, so the
    // refusal can come just from this one.
    Bytes curve(101, 'c');
    CK_ATTRIBUTE curveEntry{CKA_SM2_CURVE_NAME, curve.data(), curve.size()};
    EXPECT_EQ(ReadSm2KeyNames(&curveEntry, 1, &names), CKR_ATTRIBUTE_VALUE_INVALID);
}

// --- envelopes ---

TEST(UnwrapEnvelopes, TheRsaEnvelopeStructureIsCheckedBeforeAnythingElse)
{
    const Bytes oid = {0x2A, 0x03};
    // Element 4 must be exactly 128 bytes, the size of a 1024-bit RSA ciphertext. Element 5 must
    // be whole 8-byte blocks: 1224 is 153 of them, 0 is accepted as none, and 1227 leaves 3 bytes
    // over.
    struct Case {
        const char *name;
        Bytes data;
        CK_RV want;
    } cases[] = {
        {"well formed", envelope::RsaEnvelope(), CKR_OK},
        {"any object identifiers", envelope::RsaEnvelope(128, 1224, {}, {0x55, 0x04, 0x03}), CKR_OK},
        {"empty encrypted key", envelope::RsaEnvelope(128, 0), CKR_OK},
        {"element 4 of 127", envelope::RsaEnvelope(127), CKR_TEMPLATE_INCOMPLETE},
        {"element 4 of 129", envelope::RsaEnvelope(129), CKR_TEMPLATE_INCOMPLETE},
        {"a sixth element", envelope::RsaEnvelope(128, 1224, Tlv(0x04, {1})), CKR_TEMPLATE_INCOMPLETE},
        {"element 5 of 8n + 3", envelope::RsaEnvelope(128, 1227), CKR_TEMPLATE_INCOMPLETE},
        {"cut short", [] { Bytes b = envelope::RsaEnvelope(); b.pop_back(); return b; }(), CKR_TEMPLATE_INCOMPLETE},
        {"an SM2 envelope", envelope::Sm2Envelope(), CKR_TEMPLATE_INCOMPLETE},
        {"nothing", {}, CKR_TEMPLATE_INCOMPLETE},
    };
    for (const Case &c : cases) {
        RsaEnvelopeParts parts;
        EXPECT_EQ(ReadRsaEnvelope(c.data.data(), c.data.size(), &parts), c.want) << c.name;
    }
    const Bytes good = envelope::RsaEnvelope();
    RsaEnvelopeParts parts;
    ASSERT_EQ(ReadRsaEnvelope(good.data(), good.size(), &parts), CKR_OK);
    EXPECT_EQ(parts.encryptedKey[0], 0xA5);
    EXPECT_EQ(parts.contentLength, 1224u);
    // The content pointer leads into the caller's buffer and ends exactly where it does. The parts
    // are views, not copies, so the envelope must stay alive and unchanged while they are used.
    EXPECT_EQ(parts.encryptedContent + parts.contentLength, good.data() + good.size());
    // Lengths the 32-bit readers cannot take are refused, never cut.
    EXPECT_EQ(ReadRsaEnvelope(good.data(), 0x100000000ull + good.size(), &parts), CKR_TEMPLATE_INCOMPLETE);
}

TEST(UnwrapEnvelopes, TheSm2EnvelopeNeedsItsHeaderAnd195Bytes)
{
    Bytes data = envelope::Sm2Envelope();
    EXPECT_EQ(CheckSm2Envelope(data.data(), data.size()), CKR_OK);
    // The buffer itself is unchanged; just the stated length falls one short of 195, which is 3
    // bytes more than the 192 rearranged below.
    EXPECT_EQ(CheckSm2Envelope(data.data(), 194), CKR_TEMPLATE_INCOMPLETE);
    data[2] = 0xC1;
    EXPECT_EQ(CheckSm2Envelope(data.data(), data.size()), CKR_TEMPLATE_INCOMPLETE);

    uint8_t arranged[192];
    // The fill bytes show where each piece lands: 0xC1 in bytes 0 to 63, 0xC3 in 64 to 95, 0xC2 in
    // 96 to 191. The temporary envelope lives until the call ends, so its pointer is valid for the
    // copy.
    Sm2EnvelopeC3First(envelope::Sm2Envelope().data(), arranged);
    EXPECT_EQ(Bytes(arranged, arranged + 192), Cat({Filled(64, 0xC1), Filled(32, 0xC3), Filled(96, 0xC2)}));
}

// --- the carried key ---

// An RSAPrivateKey of the given sizes: each number is `top` and then
// filler bytes; DER puts a 00 before a top bit.
struct KeyShape {
    // Sizes count bytes without the sign byte. A 256-byte n beginning 0xC5 has its top bit set,
    // hence 2048 bits, and takes 257 bytes in the INTEGER.
    size_t n = 256;
    uint8_t nTop = 0xC5;
    Bytes e = {0x01, 0x00, 0x01};
    size_t d = 256, p = 128, q = 128, dP = 128, dQ = 128, qInv = 128;
    // Shared by d, the primes, the CRT exponents and the coefficient, so changing it for one case
    // changes the first byte of all of them.
    uint8_t top = 0x9D;
};

// DER integers are signed, so a value with its top bit set needs a leading 00 to stay positive.
// Leading zeros already present are not removed, and an empty value yields an INTEGER without
// content, which the refusal cases rely on.
Bytes Integer(const Bytes &value)
{
    Bytes body = value;
    if (!body.empty() && (body[0] & 0x80))
        body.insert(body.begin(), 0x00);
    return Tlv(0x02, body);
}

// A length of 0 gives an empty value, and a length of 1 gives `top` alone with no filler.
Bytes Number(size_t length, uint8_t top, uint8_t fill)
{
    Bytes value(length, fill);
    if (length)
        value[0] = top;
    return value;
}

// Writes the nine integers in RSAPrivateKey order, starting with version 0. Each number has its
// own filler byte, so swapped fields would show. The exponent skips Integer and is written as
// given, which lets a case supply its own sign byte or an unusual length.
Bytes KeyDer(const KeyShape &s)
{
    return Tlv(0x30, Cat({Integer({0}), Integer(Number(s.n, s.nTop, 0x11)), Tlv(0x02, s.e),
                          Integer(Number(s.d, s.top, 0x22)), Integer(Number(s.p, s.top, 0x33)),
                          Integer(Number(s.q, s.top, 0x44)), Integer(Number(s.dP, s.top, 0x55)),
                          Integer(Number(s.dQ, s.top, 0x66)), Integer(Number(s.qInv, s.top, 0x77))}));
}

// Cases that care just about the result leave out `parts`, and the fields go to a local that is
// dropped.
CK_RV Read(const Bytes &der, RsaKeyParts *parts = nullptr)
{
    RsaKeyParts local;
    return ReadRsaKeyParts(SecureBuffer(der.data(), der.size()), parts ? parts : &local);
}

TEST(UnwrapCarriedKey, A2048BitKeyFillsItsFieldsRightAligned)
{
    KeyShape shape;
    shape.d = 255; // one in 256 real keys has a shorter d or CRT value
    shape.qInv = 127;
    Bytes der = KeyDer(shape);
    // Eight bytes of 8 are the full padding block a plaintext of whole 8-byte blocks receives. The
    // reader has to stop at the length in the DER and accept what follows.
    der.insert(der.end(), {8, 8, 8, 8, 8, 8, 8, 8}); // cipher padding
    RsaKeyParts parts;
    ASSERT_EQ(Read(der, &parts), CKR_OK);
    EXPECT_EQ(Bytes(parts.e.begin(), parts.e.end()), (Bytes{0x00, 0x01, 0x00, 0x01}));
    EXPECT_EQ(parts.n[0], 0xC5);
    EXPECT_EQ(parts.n[255], 0x11);
    // The 255-byte d sits in a 256-byte field, so one zero fills the front and its first byte,
    // 0x9D, moves to index 1. n is full width and starts at index 0, with its DER sign byte
    // dropped.
    EXPECT_EQ(parts.d[0], 0x00);
    EXPECT_EQ(parts.d[1], 0x9D);
    EXPECT_EQ(parts.p[0], 0x9D);
    EXPECT_EQ(parts.qInv[0], 0x00);
    EXPECT_EQ(parts.qInv[1], 0x9D);
    EXPECT_EQ(parts.qInv[127], 0x77);
}

TEST(UnwrapCarriedKey, AnythingButA2048BitKeyIsRefused)
{
    // Builds an otherwise good key with one change applied, so a refusal can be traced to that
    // change.
    const auto shaped = [](auto change) {
        KeyShape s;
        change(s);
        return KeyDer(s);
    };
    Bytes good = KeyDer({});
    // The outer length still counts the removed byte and so points one past the data.
    Bytes pastEnd = good;
    pastEnd.pop_back();
    Bytes shortForm = good;
    shortForm[1] = 0x81;
    // Index 4 is the tag of the version, right after the four header bytes 30 82 and a two-byte
    // length.
    Bytes notInteger = good;
    notInteger[4] = 0x04;
    // The first two cases fail on the opening bytes and get CKR_TEMPLATE_INCOMPLETE; faults found
    // deeper get CKR_ARGUMENTS_BAD. Sizes are judged without the sign byte: the exponent 00 80 00
    // 00 01 counts as four bytes and passes, while 01 00 00 00 01 counts as five and is refused.
    struct Case {
        const char *name;
        Bytes der;
        CK_RV want;
    } cases[] = {
        {"not beginning 30 82", shortForm, CKR_TEMPLATE_INCOMPLETE},
        {"fewer than 4 bytes", {0x30, 0x82, 0x01}, CKR_TEMPLATE_INCOMPLETE},
        {"a DER length past the end", pastEnd, CKR_ARGUMENTS_BAD},
        {"not an INTEGER", notInteger, CKR_ARGUMENTS_BAD},
        {"a 1024-bit key", shaped([](KeyShape &s) { s.n = 128, s.d = 128, s.p = s.q = s.dP = s.dQ = s.qInv = 64; }),
         CKR_ARGUMENTS_BAD},
        {"a 2047-bit modulus", shaped([](KeyShape &s) { s.nTop = 0x7F; }), CKR_ARGUMENTS_BAD},
        {"a 5-byte exponent", shaped([](KeyShape &s) { s.e = {0x01, 0x00, 0x00, 0x00, 0x01}; }), CKR_ARGUMENTS_BAD},
        {"an empty exponent", shaped([](KeyShape &s) { s.e = {}; }), CKR_ARGUMENTS_BAD},
        {"an exponent of zero", shaped([](KeyShape &s) { s.e = {0x00}; }), CKR_ARGUMENTS_BAD},
        {"an empty prime", shaped([](KeyShape &s) { s.q = 0; }), CKR_ARGUMENTS_BAD},
        {"an empty coefficient", shaped([](KeyShape &s) { s.qInv = 0; }), CKR_ARGUMENTS_BAD},
        {"d of zero", shaped([](KeyShape &s) { s.d = 1, s.top = 0x00; }), CKR_ARGUMENTS_BAD},
        {"a prime of 129 bytes", shaped([](KeyShape &s) { s.p = 129; }), CKR_ARGUMENTS_BAD},
        {"d of 257 bytes", shaped([](KeyShape &s) { s.d = 257; }), CKR_ARGUMENTS_BAD},
        {"a 4-byte exponent with its sign byte", shaped([](KeyShape &s) { s.e = {0x00, 0x80, 0x00, 0x00, 0x01}; }),
         CKR_OK},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Read(c.der), c.want) << c.name;
}

// Element 5 of an envelope OpenSSL made, decrypted under the session key
// and read into the fields, gives OpenSSL's own numbers.
TEST(UnwrapCarriedKey, AnOpensslKeyComesOutOfItsEncryptedElementIntact)
{
    // The unwrapping key has 1024 bits because element 4 must be 128 bytes; the carried key has
    // 2048 because the reader takes no other size.
    envelope::Pkey unwrapping = envelope::NewRsaKey(1024), carried = envelope::NewRsaKey(2048);
    ASSERT_TRUE(unwrapping && carried);
    // Three 8-byte DES keys. The formula makes them differ, beginning 07, 8F and 17, so using them
    // in the wrong order would spoil the result.
    Bytes sessionKey(24);
    for (size_t i = 0; i < sessionKey.size(); ++i)
        sessionKey[i] = static_cast<uint8_t>(0x31 * i + 7);
    const Bytes data = envelope::RsaEnvelopeFor(unwrapping.get(), carried.get(), sessionKey);
    RsaEnvelopeParts envelopeParts;
    ASSERT_EQ(ReadRsaEnvelope(data.data(), data.size(), &envelopeParts), CKR_OK);
    // As long as the encrypted content, so bytes after the key's DER stay in the buffer;
    // ReadRsaKeyParts finds the end from the DER itself.
    SecureBuffer decrypted(envelopeParts.contentLength);
    ASSERT_EQ(UnwrapDecrypt3DesEcb(1, sessionKey.data(), envelopeParts.encryptedContent, envelopeParts.contentLength,
                                   decrypted.data()),
              CKR_OK);
    RsaKeyParts parts;
    ASSERT_EQ(ReadRsaKeyParts(decrypted, &parts), CKR_OK);
    // Pads on the left as the fields do: a 127-byte number for width 128 gets one zero in front.
    // The number must not be longer than the width, or the unsigned subtraction would wrap.
    const auto fitted = [](const Bytes &number, size_t width) {
        Bytes out(width - number.size(), 0);
        out.insert(out.end(), number.begin(), number.end());
        return out;
    };
    const auto bytes = [](const SecureBuffer &b) { return Bytes(b.begin(), b.end()); };
    // The modulus needs no padding, since a 2048-bit one fills its 256 bytes. The qualified Number
    // reads from the OpenSSL key; the unqualified one above makes filler values.
    EXPECT_EQ(bytes(parts.n), envelope::Number(carried.get(), "n"));
    EXPECT_EQ(bytes(parts.e), (Bytes{0x00, 0x01, 0x00, 0x01}));
    EXPECT_EQ(bytes(parts.d), fitted(envelope::Number(carried.get(), "d"), 256));
    EXPECT_EQ(bytes(parts.p), fitted(envelope::Number(carried.get(), "rsa-factor1"), 128));
    EXPECT_EQ(bytes(parts.q), fitted(envelope::Number(carried.get(), "rsa-factor2"), 128));
    EXPECT_EQ(bytes(parts.dP), fitted(envelope::Number(carried.get(), "rsa-exponent1"), 128));
    EXPECT_EQ(bytes(parts.dQ), fitted(envelope::Number(carried.get(), "rsa-exponent2"), 128));
    EXPECT_EQ(bytes(parts.qInv), fitted(envelope::Number(carried.get(), "rsa-coefficient1"), 128));
}

} // namespace
