// RSA keys of the first-model driver against the emulated card: keys made
// on the card and imported from OpenSSL, each checked against OpenSSL.
#include <cstdlib>
#include <functional>

#include "K7KeyFixture.h"
#include "module/drivers/OpensslPeer.h"
#include "drivers/ApduSerializer.h"

namespace {

using namespace k7keys;
namespace ossl = opensslpeer;

const Bytes kMessage = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

// Helpers that return a value check with EXPECT, because ASSERT can leave none but a void
// function. ReadKey uses ASSERT, which ends the helper alone: the calling test goes on, so it has
// to check n and e itself.
class K7RsaTest : public K7KeyFixture {
protected:
    // The public key read back: modulus and exponent, big-endian.
    void ReadKey(uint8_t index, Bytes *n, Bytes *e)
    {
        // The lengths go in as capacities and come back as bytes used: 256 holds a 2048-bit
        // modulus, and a 1024-bit one shrinks the vector to 128.
        n->assign(256, 0);
        e->assign(8, 0);
        uint64_t nLength = n->size(), eLength = e->size();
        ASSERT_EQ(token_->ReadRsaPublicKey(index, n->data(), &nLength, e->data(), &eLength, 0), CKR_OK);
        n->resize(nLength);
        e->resize(eLength);
    }

    Bytes Private(uint8_t index, const Bytes &block)
    {
        Bytes out(300);
        uint64_t length = out.size();
        EXPECT_EQ(token_->RsaPrivateOperation(index, block.data(), block.size(), out.data(), &length), CKR_OK);
        out.resize(length);
        return out;
    }

    CK_RV Import(uint8_t index, const ossl::RsaKey &k, uint64_t bits)
    {
        // Of the key's parts only e travels with a length. The rest are bare pointers, so bits
        // must match the key: 2048 means 256 bytes for n and for d, and 128 for each of the five
        // CRT values.
        return token_->ImportRsaPrivateKey(index, k.e.data(), k.e.size(), bits, k.n.data(), k.d.data(), k.p.data(),
                                           k.q.data(), k.dp.data(), k.dq.data(), k.qinv.data());
    }
};

TEST_F(K7RsaTest, CardGeneratedPairsSignWhatOpensslVerifies)
{
    PlugInitialised();
    Login();
    for (unsigned bits : {1024u, 2048u}) {
        const uint8_t index = bits == 1024 ? 0 : 1;
        Bytes answer(300);
        uint64_t length = answer.size();
        ASSERT_EQ(token_->GenerateRsaKeyPair(index, 0, bits, nullptr, 0, answer.data(), &length), CKR_OK) << bits;
        Bytes n, e;
        ReadKey(index, &n, &e);
        ASSERT_EQ(n.size(), bits / 8);
        EXPECT_EQ(e, (Bytes{0x01, 0x00, 0x01}));
        const Bytes signature = Private(index, ossl::Pkcs1Sha256Block(kMessage, n.size()));
        const ossl::Pkey publicKey = ossl::RsaPublicKey(n, e);
        EXPECT_TRUE(ossl::RsaVerifySha256(publicKey.get(), kMessage, signature)) << bits;
    }
}

TEST_F(K7RsaTest, ImportedKeysGiveOpensslsRawPrivateOperation)
{
    PlugInitialised();
    Login();
    const ossl::RsaKey small = ossl::GenerateRsa(1024);
    ASSERT_EQ(Import(0, small, 1024), CKR_OK);
    // The public record as the card keeps it, from its third byte.
    CApduCommand read(0x80, 0xE6, 0x2A, 0x01, 0, nullptr, 0);
    Bytes answer(300);
    uint64_t length = answer.size();
    ASSERT_EQ(token_->Transmit(&read, answer.data(), &length, nullptr, 0, kSmPlain, 10000), 0x9000);
    // 0x45 with length 3 holds the exponent; 0x4E with length 0x82 0x00 0x80 (two length bytes,
    // 128) holds the modulus. The card keeps the modulus least significant byte first, hence
    // rbegin: the driver has to reverse it on import and again in ReadRsaPublicKey, which gives it
    // big-endian.
    Bytes expected = {0x45, 0x03, 0x01, 0x00, 0x01, 0x4E, 0x82, 0x00, 0x80};
    expected.insert(expected.end(), small.n.rbegin(), small.n.rend());
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(length)), expected);

    const ossl::RsaKey large = ossl::GenerateRsa(2048);
    TakeLog();
    ASSERT_EQ(Import(1, large, 2048), CKR_OK);
    std::vector<std::string> loads;
    // Five loads of 128 bytes match the five CRT values; no load is long enough for the 256-byte
    // d. With the public key's two loads that makes seven 46 commands, the count the cut-short
    // import test walks through.
    for (int part = 1; part <= 5; ++part) {
        loads.push_back("00 22 01 B8 Lc 4 Le 0 -> 9000");
        loads.push_back("00 46 0" + std::to_string(part) + " 00 Lc 128 Le 0 -> 9000");
    }
    for (const char *line : {"00 22 01 B8 Lc 70 Le 0 -> 9000", "00 46 0B 00 Lc 192 Le 0 -> 9000",
                             "00 22 01 B8 Lc 4 Le 0 -> 9000", "00 46 0D 00 Lc 3 Le 0 -> 9000"})
        loads.push_back(line);
    EXPECT_EQ(TakeLog(), loads);

    for (const auto *key : {&small, &large}) {
        Bytes block(key->n.size(), 0x5A);
        // The zero keeps the block's number below the modulus, as raw RSA needs.
        block[0] = 0x00;
        EXPECT_EQ(Private(key == &small ? 0 : 1, block), ossl::RsaRawPrivate(key->key.get(), block));
    }
    EXPECT_EQ(TakeLog().size(), 4u);
    Bytes n, e;
    ReadKey(1, &n, &e);
    EXPECT_EQ(n, large.n);
    EXPECT_EQ(e, large.e);
}

TEST_F(K7RsaTest, BadInputIsRefused)
{
    PlugInitialised();
    const ossl::RsaKey k = ossl::GenerateRsa(1024);
    // The import goes through without a login. The row that tries a private operation on key 0
    // depends on that, as there it must be the card that refuses.
    ASSERT_EQ(Import(0, k, 1024), CKR_OK);
    const Bytes n256(256, 0xC3), e2 = {0x01, 0x01}, n63(63, 0xC3), n257(257, 0xC3), d(256, 0x11);
    const Bytes half(128, 0x22);
    Bytes block(128, 0x01);
    Bytes out(300);
    uint64_t outLength = out.size();
    // sends tells who refuses: false means the driver turned the call down before any APDU, true
    // that the card answered.
    struct Row {
        const char *what;
        std::function<CK_RV()> call;
        CK_RV rv;
        bool sends;
    };
    const auto importPrivate = [&](uint64_t bits, const Bytes &e) {
        return token_->ImportRsaPrivateKey(2, e.data(), e.size(), bits, n256.data(), d.data(), half.data(),
                                           half.data(), half.data(), half.data(), half.data());
    };
    // Sizes outside 512 to 2048 bits give CKR_KEY_SIZE_RANGE, tried one step beyond each end: 63
    // and 257 bytes, 511 and 2049 bits. 1536 lies inside the range but is still refused, as
    // CKR_ARGUMENTS_BAD.
    const Row rows[] = {
        {"2048-bit public, 2-byte exponent",
         [&] { return token_->ImportRsaPublicKey(2, n256.data(), 256, e2.data(), e2.size()); }, CKR_ARGUMENTS_BAD,
         false},
        {"2048-bit private, 2-byte exponent", [&] { return importPrivate(2048, e2); }, CKR_ARGUMENTS_BAD, false},
        {"1536-bit private", [&] { return importPrivate(1536, k.e); }, CKR_ARGUMENTS_BAD, false},
        {"public of 63", [&] { return token_->ImportRsaPublicKey(2, n63.data(), 63, k.e.data(), 3); },
         CKR_KEY_SIZE_RANGE, false},
        {"public of 257", [&] { return token_->ImportRsaPublicKey(2, n257.data(), 257, k.e.data(), 3); },
         CKR_KEY_SIZE_RANGE, false},
        {"private of 511 bits", [&] { return importPrivate(511, k.e); }, CKR_KEY_SIZE_RANGE, false},
        {"private of 2049 bits", [&] { return importPrivate(2049, k.e); }, CKR_KEY_SIZE_RANGE, false},
        {"index 9", [&] { return token_->GenerateRsaKeyPair(9, 0, 1024, nullptr, 0, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD, false},
        {"private operation above the count",
         [&] {
             return token_->RsaPrivateOperation(kRsaKeyFiles + 1, block.data(), block.size(), out.data(),
                                                &outLength);
         },
         CKR_ARGUMENTS_BAD, false},
        {"private operation before the login",
         [&] { return token_->RsaPrivateOperation(0, block.data(), block.size(), out.data(), &outLength); },
         CKR_DEVICE_ERROR, true},
        // Exponent lengths whose sum with the modulus wraps to a small record.
        {"public exponent length wrapping",
         [&] { return token_->ImportRsaPublicKey(2, k.n.data(), 128, k.e.data(), UINT64_MAX - 130); },
         CKR_ARGUMENTS_BAD, false},
        {"private exponent length wrapping",
         [&] {
             // The public record adds six framing bytes to modulus and exponent (45 and its
             // length, 4E 82 00 80). 6 + 128 + (UINT64_MAX - 130) is 2^64 + 3, which wraps to 3 in
             // 64 bits, so a check on the sum alone would let it pass.
             return token_->ImportRsaPrivateKey(2, k.e.data(), UINT64_MAX - 130, 1024, k.n.data(), k.d.data(),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         CKR_ARGUMENTS_BAD, false},
        {"PKCS#1 private operation",
         [&] { return token_->RsaPkcsPrivateOperation(0, block.data(), block.size(), out.data(), &outLength); },
         CKR_FUNCTION_NOT_SUPPORTED, false},
    };
    for (const Row &row : rows) {
        const uint64_t before = Total();
        EXPECT_EQ(row.call(), row.rv) << row.what;
        EXPECT_EQ(Total() != before, row.sends) << row.what;
    }

    // One byte short of the 1024-bit modulus: the call must fail yet report both real lengths, so
    // that a caller can retry.
    Bytes modulus(127), exponent(8);
    uint64_t mLength = modulus.size(), eLength = exponent.size();
    EXPECT_EQ(token_->ReadRsaPublicKey(0, modulus.data(), &mLength, exponent.data(), &eLength, 0),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(mLength, 128u);
    EXPECT_EQ(eLength, 3u);
    // A null modulus pointer asks for its size; the exponent is still delivered in the same call.
    mLength = 0;
    eLength = exponent.size();
    EXPECT_EQ(token_->ReadRsaPublicKey(0, nullptr, &mLength, exponent.data(), &eLength, 0), CKR_OK);
    EXPECT_EQ(mLength, 128u);
    EXPECT_EQ(Bytes(exponent.begin(), exponent.begin() + 3), k.e);
    // E 3, exponent, then M 0x80 with only 10 modulus bytes after it.
    Emulator({"fault", location_, "answer", "E6", "4503010001" "4E820080" "00112233445566778899" "9000"});
    // Both buffers are large enough this time, so the error can come from the damaged record
    // alone: its claimed 128 bytes have to be checked against the 10 that arrived.
    mLength = 256;
    eLength = 8;
    Bytes big(256);
    EXPECT_EQ(token_->ReadRsaPublicKey(0, big.data(), &mLength, exponent.data(), &eLength, 0), CKR_DEVICE_ERROR);
}

TEST_F(K7RsaTest, APrivateOperationAnsweredShortOrLongIsADeviceError)
{
    PlugInitialised();
    Login();
    const ossl::RsaKey k = ossl::GenerateRsa(1024);
    ASSERT_EQ(Import(0, k, 1024), CKR_OK);
    Bytes block(128, 0x5A);
    block[0] = 0x00;
    // Nothing, one byte short and one byte over 128, all with status 9000: the status word alone
    // must not count as success.
    for (size_t n : {0, 127, 129}) {
        std::string answer;
        for (size_t i = 0; i < n; ++i)
            answer += "A5";
        Emulator({"fault", location_, "answer-at", "2A", "1", answer + "9000"});
        Bytes out(300);
        uint64_t length = out.size();
        EXPECT_EQ(token_->RsaPrivateOperation(0, block.data(), block.size(), out.data(), &length), CKR_DEVICE_ERROR)
            << n;
    }
    // No clear comes before this: an answer-at fault is spent by the command it hits. The good
    // result also shows that the failed rounds left the key working.
    EXPECT_EQ(Private(0, block), ossl::RsaRawPrivate(k.key.get(), block));
}

// A 2048-bit import into an empty key file, the token pulled at each of
// its commands in turn: the import fails, and after the re-plug the key
// file holds no key that reads or works.
TEST_F(K7RsaTest, AnImportCutShortLeavesNoUsableKey)
{
    // XDG_RUNTIME_DIR must be set, since a std::string can't be built from the null pointer getenv
    // returns otherwise.
    const std::string state = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/rsa-cut.state";
    PlugInitialised(state);
    const ossl::RsaKey k = ossl::GenerateRsa(2048);
    Bytes block(256, 0x5A);
    block[0] = 0x00;
    // Five MSE-and-load pairs for the private parts, then two for the public key.
    for (unsigned at = 1; at <= 7; ++at) {
        Login();
        Emulator({"fault", location_, "remove-at", "46", std::to_string(at)});
        EXPECT_NE(Import(2, k, 2048), CKR_OK) << at;
        // The same state file comes back, so whatever the card stored before the cut is there to
        // be found. In round 6 the five private parts have gone in but the public key hasn't, and
        // the key must still not work.
        PlugAgain(state);
        Login();
        Bytes n(256), e(8), out(300);
        uint64_t nLength = n.size(), eLength = e.size(), outLength = out.size();
        EXPECT_NE(token_->ReadRsaPublicKey(2, n.data(), &nLength, e.data(), &eLength, 0), CKR_OK) << at;
        EXPECT_NE(token_->RsaPrivateOperation(2, block.data(), block.size(), out.data(), &outLength), CKR_OK) << at;
    }
}

} // namespace
