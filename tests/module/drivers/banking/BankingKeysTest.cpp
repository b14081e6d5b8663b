// RSA and SM2 key commands of both banking drivers against the emulated
// card: key pairs made on the token, its private-key operation (signing a
// type-1 block, deciphering anything else), the on-card SM3; OpenSSL checks
// every result.
#include <openssl/evp.h>

#include <cstring>

#include "BankingDriverFixture.h"
#include "module/drivers/OpensslPeer.h"
#include "core/ModuleConfig.h"
#include "drivers/ApduSerializer.h"
#include "drivers/TokenKeyAnswers.h"

using namespace bankingtest;
namespace peer = opensslpeer;

namespace {

// Has the emulated token make, import and use RSA and SM2 keys through either driver, and lets
// OpenSSL judge the results. A test usually logs in first, since the private-key operations depend
// on the PIN, then puts a key at index 0, clears the log and runs one operation. The result is
// checked with the public key and the log against the exact commands expected. Key index, emulator
// options and injected faults are state on the token that lasts from one step to the next, so the
// order of the steps within a test matters.
const std::string kPin = VARNEX_TEST_USER_PIN;
// Fifteen bytes that go in front of a 20-byte hash, so that the two take up the last 35 bytes of a
// signature block.
const uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

class BankingKeysTest : public BankingFixture {
protected:
    // The options reach the emulator before the driver connects, so they are in force from the
    // first command on, the PIN check included.
    void LoggedIn(const std::vector<std::string> &options = {})
    {
        ASSERT_NO_FATAL_FAILURE(PlugAndConnect(options));
        ASSERT_EQ(Verify(kPin), CKR_OK);
    }

    // A new key pair at key index 0 and its public key as OpenSSL has it.
    peer::Pkey NewRsaKey(unsigned bits)
    {
        uint8_t answer[300];
        uint64_t length = sizeof answer;
        // EXPECT and not ASSERT, because an ASSERT needs a function that returns void and this one
        // returns the key. After a failure the caller therefore still gets a value and has to test
        // it.
        EXPECT_EQ(token_->GenerateRsaKeyPair(0, 0, bits, nullptr, 0, answer, &length), CKR_OK);
        Bytes n(bits / 8), e(8);
        uint64_t nLength = n.size(), eLength = e.size();
        EXPECT_EQ(token_->ReadRsaPublicKey(0, n.data(), &nLength, e.data(), &eLength, 0), CKR_OK);
        // The length that comes back is the exponent's real one, 3 bytes for 01 00 01. Without the
        // cut the unused bytes of the 8-byte buffer would count as part of the number.
        e.resize(eLength);
        // What the generation answered is the key the read gives back.
        Bytes n2(bits / 8), e2(8);
        uint64_t n2Length = n2.size(), e2Length = e2.size();
        EXPECT_EQ(DeliverRsaPublicAnswer(answer, length, n2.data(), &n2Length, e2.data(), &e2Length), CKR_OK);
        e2.resize(e2Length);
        EXPECT_EQ(n, n2);
        EXPECT_EQ(e, e2);
        return peer::RsaPublicKey(n, e);
    }

    // A PKCS#1 ciphertext of the secret that the driver takes whole. One
    // whose second byte is 01 can pass the driver's type-1 block check (about
    // one in 700), and the driver then sends only its tail or signs it.
    static Bytes CipherTakenWhole(EVP_PKEY *key, const Bytes &secret)
    {
        Bytes cipher;
        // Each round encrypts the same secret again. PKCS#1 padding is random, so a new round
        // gives another ciphertext and the loop ends, as a rule after the first one.
        do
            cipher = peer::RsaEncrypt(key, secret);
        while (cipher.size() > 1 && cipher[1] == 0x01);
        return cipher;
    }

    // Builds 00 01 FF..FF 00, then the prefix and the hash. With k = 128 the prefix and hash take
    // bytes 93 to 127, the zero is at 128 - 35 - 1 = 92, and FF fills bytes 2 to 91. The block is
    // filled with FF first, so the other parts are simply written over it.
    static Bytes Sha1Block(const Bytes &message, size_t k)
    {
        Bytes hash(20);
        unsigned int length = 0;
        EVP_Digest(message.data(), message.size(), hash.data(), &length, EVP_sha1(), nullptr);
        Bytes info(std::begin(kSha1Info), std::end(kSha1Info));
        info.insert(info.end(), hash.begin(), hash.end());
        Bytes block(k, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[k - info.size() - 1] = 0x00;
        std::copy(info.begin(), info.end(), block.end() - static_cast<std::ptrdiff_t>(info.size()));
        return block;
    }

    // The log lines of the last operation that are key commands.
    std::vector<std::string> KeyCommands()
    {
        // Keeps the commands that choose a key, use it or fetch a result, in the order they were
        // sent. Key generation, key loads and key reads (00 46, 80 E6) are left out, so the tests
        // that look at those go through Commands() instead.
        std::vector<std::string> out;
        for (const std::string &line : Commands())
            if (line.rfind("00 22", 0) == 0 || line.rfind("00 2A", 0) == 0 || line.rfind("00 C0", 0) == 0 ||
                line.rfind("80 5E", 0) == 0)
                out.push_back(line);
        return out;
    }
};

TEST_P(BankingKeysTest, KeyPairsOfBothSizesAreMadeOnTheTokenAndRead)
{
    LoggedIn();
    // Both sizes go to key index 0, so the second pair takes the place of the first. The reads
    // after the loop depend on this: they expect the 256-byte modulus of the 2048-bit key.
    for (unsigned bits : {1024u, 2048u}) {
        ClearLog();
        peer::Pkey key = NewRsaKey(bits);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));
        const std::vector<std::string> log = Commands();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0], "00 22 01 B8 Lc=4 Le=-0 9000");
        EXPECT_EQ(log[1], "00 46 00 00 Lc=2 Le=-0 9000");
        EXPECT_EQ(log[2].rfind("80 E6 2B 02", 0), 0u);
    }
    ClearLog();
    EXPECT_EQ(token_->GenerateRsaKeyPair(0, 0, 512, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->GenerateRsaKeyPair(8, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    const uint8_t some[4] = {1, 2, 3, 4};
    EXPECT_EQ(token_->ImportRsaPublicKey(0, some, 4, some, 3), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token_->ImportRsaPrivateKey(0, some, 3, 1024, some, some, some, some, some, some, some),
              CKR_FUNCTION_NOT_SUPPORTED);
    // None of these calls may send a command, whether the driver refuses a size or an index or
    // does not offer the function at all. The log, cleared before the first of them, shows it for
    // all of them at once.
    uint64_t outLength = 7;
    EXPECT_EQ(token_->RsaPkcsPrivateOperation(0, some, 4, nullptr, &outLength), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(Log().empty());

    // A null modulus pointer: both lengths, the exponent still given.
    uint8_t exponent[8];
    uint64_t mLength = 0, eLength = sizeof exponent;
    ASSERT_EQ(token_->ReadRsaPublicKey(0, nullptr, &mLength, exponent, &eLength, 0), CKR_OK);
    EXPECT_EQ(mLength, 256u);
    EXPECT_EQ(Bytes(exponent, exponent + eLength), (Bytes{0x01, 0x00, 0x01}));
    uint8_t small[100];
    // A buffer that is too small still gets the needed length, 256, written back in place of the
    // 100, so a caller can allocate and try again.
    mLength = sizeof small;
    EXPECT_EQ(token_->ReadRsaPublicKey(0, small, &mLength, exponent, &eLength, 0), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(mLength, 256u);
}

TEST_P(BankingKeysTest, ABlockWithoutFfPaddingIsDecipheredNotSigned)
{
    LoggedIn();
    peer::Pkey key = NewRsaKey(1024);
    // 00 01, padding that is not all FF, 00, then a SHA-1 DigestInfo: the
    // shape a ciphertext can take by chance. It goes to the decipherment.
    Bytes block = Sha1Block({'p', 'a', 'y'}, 128);
    // Byte 5 lies inside the padding, which runs from byte 2 to byte 91 in a 128-byte block. The
    // rest of the block stays a perfect signature block, so this one byte decides the path.
    block[5] = 0x5A;
    ClearLog();
    Bytes out(128);
    uint64_t length = out.size();
    // The result is left open on purpose. The block was never encrypted for this key, so what the
    // token makes of it says nothing; the test looks only at which command the driver sent first.
    static_cast<void>(token_->RsaPrivateOperation(0, block.data(), block.size(), out.data(), &length));
    const std::vector<std::string> commands = KeyCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "00 22 81 B8 Lc=7 Le=-0 9000");
}

TEST_P(BankingKeysTest, ATypeOneBlockIsSignedAndAnythingElseDeciphered)
{
    LoggedIn();
    peer::Pkey key = NewRsaKey(1024);
    const Bytes message = {'p', 'a', 'y'};
    const Bytes block = Sha1Block(message, 128);
    ClearLog();
    Bytes signature(128);
    uint64_t length = signature.size();
    // The driver does not send the block as it is. It takes the 20-byte hash from its end, hands
    // that over with 00 2A 90 81, and has the token make the 128-byte signature with 00 2A 9E 00.
    ASSERT_EQ(token_->RsaPrivateOperation(0, block.data(), block.size(), signature.data(), &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_TRUE(peer::RsaVerify(key.get(), "SHA1", message, signature));
    EXPECT_EQ(KeyCommands(), (std::vector<std::string>{"00 22 41 B6 Lc=7 Le=-0 9000", "00 2A 90 81 Lc=20 Le=-0 9000",
                                                       "00 2A 9E 00 Lc=0 Le=128 9000"}));

    // The secret begins with a zero byte, so the comparison also fails if leading zeros are lost
    // on the way back.
    const Bytes secret = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes cipher = CipherTakenWhole(key.get(), secret);
    ClearLog();
    Bytes plain(128);
    length = plain.size();
    ASSERT_EQ(token_->RsaPrivateOperation(0, cipher.data(), cipher.size(), plain.data(), &length), CKR_OK);
    // The length falls from 128 to 16 because the padding is already gone. The buffer has to be
    // cut to it before it is compared.
    plain.resize(length);
    EXPECT_EQ(plain, secret);
    EXPECT_EQ(KeyCommands(),
              (std::vector<std::string>{"00 22 81 B8 Lc=7 Le=-0 9000", "00 2A 80 86 Lc=128 Le=-0 9000"}));

    // A null output asks only for the length; empty input is refused.
    length = 0;
    EXPECT_EQ(token_->RsaPrivateOperation(0, block.data(), block.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(token_->RsaPrivateOperation(0, block.data(), 0, plain.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->RsaPrivateOperation(8, block.data(), block.size(), plain.data(), &length), CKR_ARGUMENTS_BAD);
}

TEST_P(BankingKeysTest, LongAnswersAreCompletedWithGetResponse)
{
    LoggedIn();
    peer::Pkey key = NewRsaKey(2048);
    // The token now gives at most 200 bytes at a time. A 256-byte signature comes as 200 bytes
    // with 6138, where 0x38 = 56 is what remains, and 00 C0 fetches those 56. The option is set
    // after the key is made, so the generation and the reads run without it.
    Emulator({"option", "split", "200"});
    const Bytes message = {'2', '0', '4', '8'};
    const Bytes block = Sha1Block(message, 256);
    ClearLog();
    Bytes signature(256);
    uint64_t length = signature.size();
    ASSERT_EQ(token_->RsaPrivateOperation(0, block.data(), block.size(), signature.data(), &length), CKR_OK);
    ASSERT_EQ(length, 256u);
    EXPECT_TRUE(peer::RsaVerify(key.get(), "SHA1", message, signature));
    const std::vector<std::string> log = KeyCommands();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2], "00 2A 9E 00 Lc=0 Le=256 6138");
    EXPECT_EQ(log[3], "00 C0 00 00 Lc=0 Le=56 9000");
}

TEST_P(BankingKeysTest, AnswersThatWouldPassTheBufferAreDeviceErrors)
{
    LoggedIn();
    peer::Pkey key = NewRsaKey(1024);
    const Bytes block = Sha1Block({'x'}, 128);
    // Two hex digits for each byte, then the status word: hex(301, "9000") is 301 bytes of AA that
    // end in success. The length is therefore the only thing wrong with such an answer.
    auto hex = [](size_t length, const char *sw) { return std::string(2 * length, 'A') + sw; };
    struct Case {
        const char *what;
        std::string answer;
    } cases[] = {
        {"301 bytes at once", hex(301, "9000")},
        {"700 bytes at once", hex(700, "9000")},
        {"256 bytes and 64 more announced", hex(256, "6140")},
    };
    // The limit is 300 bytes for the whole answer. 301 and 700 pass it at once; 256 with 0x40 = 64
    // more announced would come to 320, so the driver has to give up before it sends 00 C0 for the
    // rest.
    for (const Case &c : cases) {
        // The second 00 2A after the MSE is the signature command.
        Emulator({"fault", "answer-at", "2A", "2", c.answer});
        ClearLog();
        // The caller's buffer has 300 bytes although the signature needs 128, so the error cannot
        // come from too little room on the caller's side.
        Bytes signature(300);
        uint64_t length = signature.size();
        EXPECT_EQ(token_->RsaPrivateOperation(0, block.data(), block.size(), signature.data(), &length),
                  CKR_DEVICE_ERROR)
            << c.what;
        for (const std::string &line : KeyCommands())
            EXPECT_NE(line.rfind("00 C0", 0), 0u) << c.what;
    }
    // The key reads and generations have the same bound.
    const std::string over = hex(301, "9000");
    // The calls below capture the buffer and both lengths by reference, so setting the lengths
    // again before a call takes effect in it. The generations use key index 1 and leave the key at
    // index 0 alone, which signs at the end of the test.
    uint8_t buffer[300];
    uint64_t first = sizeof buffer, second = sizeof buffer;
    struct Read {
        const char *what;
        const char *ins;
        std::function<CK_RV()> call;
    } reads[] = {
        {"RSA public key", "E6", [&] { return token_->ReadRsaPublicKey(0, buffer, &first, buffer, &second, 0); }},
        {"SM2 public key", "E6", [&] { return token_->ReadSm2PublicKey(0, buffer, &first, nullptr, &second); }},
        {"RSA pair", "46",
         [&] { return token_->GenerateRsaKeyPair(1, 0, 1024, nullptr, 0, buffer, &first); }},
        {"SM2 pair", "46", [&] { return token_->GenerateSm2KeyPair(1, 0, 0, buffer, &first); }},
    };
    for (const Read &r : reads) {
        Emulator({"fault", "answer-at", r.ins, "1", over});
        first = second = sizeof buffer;
        EXPECT_EQ(r.call(), CKR_DEVICE_ERROR) << r.what;
    }
    // Input past the buffer is refused before anything is sent.
    const Bytes tooLong(301, 0x01);
    ClearLog();
    Bytes out(301);
    uint64_t outLength = out.size();
    EXPECT_EQ(token_->RsaPrivateOperation(0, tooLong.data(), tooLong.size(), out.data(), &outLength),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Log().empty());

    // The token is fine afterwards.
    Bytes signature(128);
    // A refused answer must leave nothing behind in the driver. The next ordinary signature with
    // the key at index 0 has to work without connecting again.
    uint64_t length = signature.size();
    ASSERT_EQ(token_->RsaPrivateOperation(0, block.data(), block.size(), signature.data(), &length), CKR_OK);
    EXPECT_TRUE(peer::RsaVerify(key.get(), "SHA1", {'x'}, signature));
}

TEST_P(BankingKeysTest, ImportedKeysAreTheTokensKeys)
{
    LoggedIn({"record-9001", "on"});
    // SM2: the point and the private value as key records, each confirmed
    // with 9001 and a pause.
    const peer::Sm2Key sm2 = peer::GenerateSm2();
    ClearLog();
    // Connecting and the PIN check may have paused already. The counter starts again here, so the
    // 2 expected below stands for one long pause per imported record.
    pacing_.longPauses_ = 0;
    ASSERT_EQ(token_->ImportSm2PublicKey(0, sm2.point.data(), sm2.point.size()), CKR_OK);
    ASSERT_EQ(token_->ImportSm2PrivateKey(0, sm2.privateValue.data(), sm2.privateValue.size()), CKR_OK);
    std::vector<std::string> writes;
    // The lengths follow from the short form, which puts one length byte in front and a 4-byte MAC
    // behind. 72 + 1 = 73 is padded to 80, and 80 + 4 = 84. 39 + 1 = 40 gets 8 more bytes, and 48
    // + 4 = 52.
    for (const std::string &line : Commands())
        if (line.rfind("84 F4", 0) == 0)
            writes.push_back(line);
    // 72 and 39 bytes in the short form: 73 padded to 80, and 40 with a
    // zero block, each with a MAC.
    EXPECT_EQ(writes, (std::vector<std::string>{"84 F4 1B 02 Lc=84 Le=-0 9001", "84 F4 13 02 Lc=52 Le=-0 9001"}));
    EXPECT_EQ(pacing_.longPauses_, 2u);
    Bytes point(65);
    uint64_t pointLength = point.size();
    ASSERT_EQ(token_->ReadSm2PublicKey(0, point.data(), &pointLength, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(point, sm2.point);
    // The data is 32 fixed bytes followed by the message, 35 in all. OpenSSL checks the signature
    // against the SM3 of all of them.
    Bytes data(32, 0x22);
    data.insert(data.end(), {'i', 'm', 'p'});
    const CK_MECHANISM sm2Mechanism = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    Bytes signature(64);
    uint64_t signatureLength = signature.size();
    ASSERT_EQ(
        token_->Sign(&sm2Mechanism, 0, 32, data.data(), data.size(), signature.data(), &signatureLength, true),
        CKR_OK);
    EXPECT_TRUE(peer::Sm2VerifyHash(sm2.key.get(), peer::Sm3(data), signature));

    // RSA-2048: the public part alone, then a CRT key, whose private part
    // signs and deciphers.
    const peer::RsaKey rsa = peer::GenerateRsa(2048);
    ASSERT_EQ(token_->ImportRsaPublicKey2048(0, rsa.n.data(), rsa.n.size(), rsa.e.data(), rsa.e.size()), CKR_OK);
    Bytes n(256), e(8);
    uint64_t nLength = n.size(), eLength = e.size();
    ASSERT_EQ(token_->ReadRsaPublicKey(0, n.data(), &nLength, e.data(), &eLength, 0), CKR_OK);
    e.resize(eLength);
    EXPECT_EQ(n, rsa.n);
    EXPECT_EQ(e, rsa.e);
    // Cleared after the public import, so the loads collected below are those of the CRT key
    // alone.
    ClearLog();
    // The array carries no names, so the order p, q, dp, dq, qinv is the contract with
    // ImportRsaCrtKey. For a 2048-bit key each part has 128 bytes, half the length of the modulus.
    const uint8_t *const parts[5] = {rsa.p.data(), rsa.q.data(), rsa.dp.data(), rsa.dq.data(), rsa.qinv.data()};
    ASSERT_EQ(token_->ImportRsaCrtKey(0, rsa.n.data(), rsa.n.size(), rsa.e.data(), rsa.e.size(), parts), CKR_OK);
    std::vector<std::string> loads;
    for (const std::string &line : Commands())
        if (line.rfind("00 46", 0) == 0)
            loads.push_back(line);
    EXPECT_EQ(loads, (std::vector<std::string>{"00 46 01 00 Lc=128 Le=-0 9000", "00 46 02 00 Lc=128 Le=-0 9000",
                                               "00 46 03 00 Lc=128 Le=-0 9000", "00 46 04 00 Lc=128 Le=-0 9000",
                                               "00 46 05 00 Lc=128 Le=-0 9000", "00 46 0B 00 Lc=192 Le=-0 9000",
                                               "00 46 0D 00 Lc=3 Le=-0 9000"}));
    const Bytes message = {'c', 'r', 't'};
    const Bytes block = Sha1Block(message, 256);
    // The buffer still has the 64 bytes of the SM2 signature and has to grow to 256 for the RSA
    // one.
    signature.assign(256, 0);
    signatureLength = signature.size();
    ASSERT_EQ(token_->RsaPrivateOperation(0, block.data(), block.size(), signature.data(), &signatureLength), CKR_OK);
    EXPECT_TRUE(peer::RsaVerify(rsa.key.get(), "SHA1", message, signature));
    const Bytes secret(24, 0x3C);
    const Bytes cipher = CipherTakenWhole(rsa.key.get(), secret);
    Bytes plain(256);
    uint64_t plainLength = plain.size();
    ASSERT_EQ(token_->RsaPrivateOperation(0, cipher.data(), cipher.size(), plain.data(), &plainLength), CKR_OK);
    plain.resize(plainLength);
    EXPECT_EQ(plain, secret);

    // Only a 2048-bit modulus and an exponent of 1 to 4 bytes are taken.
    ClearLog();
    EXPECT_EQ(token_->ImportRsaPublicKey2048(0, rsa.n.data(), 128, rsa.e.data(), rsa.e.size()), CKR_ARGUMENTS_BAD);
    // The modulus stands in as the exponent only because it has five bytes to read; its length of
    // 5 is what gets refused.
    EXPECT_EQ(token_->ImportRsaPublicKey2048(0, rsa.n.data(), 256, rsa.n.data(), 5), CKR_ARGUMENTS_BAD);
    const uint8_t *const missing[5] = {rsa.p.data(), nullptr, rsa.dp.data(), rsa.dq.data(), rsa.qinv.data()};
    EXPECT_EQ(token_->ImportRsaCrtKey(0, rsa.n.data(), rsa.n.size(), rsa.e.data(), rsa.e.size(), missing),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Log().empty());
}

TEST_P(BankingKeysTest, RecordsPast256BytesGoInTheLongProtectedForm)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // The two drivers have separate model entries, 1 for HID and 0 for mass storage. The key has
    // to come from the entry of the driver in use, or the card rejects the MAC.
    const BankingTokenModelConfig &model = g_BankingModelConfigs[Hid() ? 1 : 0];
    const Bytes record(300, 0x42);
    ClearLog();
    // The long form uses two length bytes where the short form has one: 300 + 2 = 302 is padded to
    // 304, and the 4-byte MAC makes 308.
    CApduCommand command(0x84, 0xF4, 0x30, 0x05, record.size(), record.data(), 0);
    EXPECT_EQ(token_->Transmit(&command, nullptr, nullptr, model.SmKey, 16, kSmEncryptedLong, 100000), 0x9000);
    // 302 bytes padded to 304, and the MAC: the card checked both.
    EXPECT_EQ(Commands().back(), "84 F4 30 05 Lc=308 Le=-0 9000");
    const uint8_t other[16] = {1};
    // The command is filled in again completely, so the second send does not depend on what the
    // first Transmit left in it. With a wrong key the card answers 6988, which shows that the 9000
    // above was a real check.
    command.Set(0x84, 0xF4, 0x30, 0x06, record.size(), record.data(), 0);
    EXPECT_EQ(token_->Transmit(&command, nullptr, nullptr, other, 16, kSmEncryptedLong, 100000), 0x6988);
}

TEST_P(BankingKeysTest, ADeciphermentWaitingForThePinIsFetchedAfterTheConfirmation)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ASSERT_EQ(Verify(kPin), CKR_OK);
    peer::Pkey key = NewRsaKey(1024);
    const Bytes secret(16, 0x5A);
    const Bytes cipher = CipherTakenWhole(key.get(), secret);
    // Set only once the key and the ciphertext exist. From here a decipherment waits for the
    // confirmation, and the driver fetches the plain text with 80 5E after it.
    Emulator({"option", "confirm-decipher", "on"});
    ClearLog();
    Bytes plain(128);
    uint64_t length = plain.size();
    ASSERT_EQ(token_->RsaPrivateOperation(0, cipher.data(), cipher.size(), plain.data(), &length), CKR_OK);
    plain.resize(length);
    EXPECT_EQ(plain, secret);
    ASSERT_EQ(script_.asked.size(), 1u);
    EXPECT_EQ(script_.asked[0].title, Hid() ? "common sign" : "delete private key");
    EXPECT_EQ(KeyCommands().back(), "80 5E 00 00 Lc=0 Le=0 9000");
    script_.outcome = "cancel";
    // The successful call left both the length and the vector at 16 bytes. They go back to 128, so
    // that the cancel and not a short buffer decides the result.
    length = 128;
    plain.resize(128);
    EXPECT_EQ(token_->RsaPrivateOperation(0, cipher.data(), cipher.size(), plain.data(), &length), CKR_CANCEL);

    // Without the PIN the token holds the result and will not hand it out.
    Emulator({"option", "confirm-decipher", "off"});
    EXPECT_EQ(Verify("000000"), CKR_PIN_INCORRECT); // the card forgets the PIN
    // The failed PIN check has to come first, because it takes the login away. The driver still
    // asks for the result with 80 5E, gets 6982 and reports a device error.
    ClearLog();
    length = 128;
    EXPECT_EQ(token_->RsaPrivateOperation(0, cipher.data(), cipher.size(), plain.data(), &length), CKR_DEVICE_ERROR);
    const std::vector<std::string> log = KeyCommands();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "80 5E 00 00 Lc=0 Le=0 6982");
}

TEST_P(BankingKeysTest, Sm2KeysEncryptionDecryptionAndVerification)
{
    LoggedIn();
    uint8_t answer[300];
    uint64_t length = sizeof answer;
    ASSERT_EQ(token_->GenerateSm2KeyPair(0, 0, 0, answer, &length), CKR_OK);
    // Counted from the end, since the log also holds what connecting and the PIN check sent. The
    // generation is the last two commands: choose the key, then make the pair.
    EXPECT_EQ(Commands()[Commands().size() - 2], "00 22 01 B8 Lc=4 Le=-0 9000");
    EXPECT_EQ(Commands().back(), "00 46 00 00 Lc=2 Le=-0 9000");
    Bytes point(65);
    // 64 is one byte short of a point, which is 04 and two coordinates of 32 bytes. The failed
    // call writes 65 into the same variable, so the next read succeeds without setting it again.
    // The second length starts at 9 to show that the call sets it to 0.
    uint64_t pointLength = 64, second = 9;
    EXPECT_EQ(token_->ReadSm2PublicKey(0, point.data(), &pointLength, nullptr, &second), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(pointLength, 65u);
    EXPECT_EQ(second, 0u);
    ASSERT_EQ(token_->ReadSm2PublicKey(0, point.data(), &pointLength, nullptr, &second), CKR_OK);
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(token_->ReadSm2PublicKey(8, point.data(), &pointLength, nullptr, &second), CKR_ARGUMENTS_BAD);
    peer::Pkey key = peer::Sm2PublicKey(point);
    ASSERT_TRUE(key);

    // Encrypted on the token and back; OpenSSL's ciphertext too.
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    // An SM2 ciphertext is longer than its plain text by 64 bytes of curve point and 32 of SM3
    // hash, so six characters become 102 bytes.
    Bytes cipher(plain.size() + 96);
    uint64_t cipherLength = cipher.size();
    ASSERT_EQ(token_->Sm2Encrypt(0, point.data(), plain.data(), plain.size(), cipher.data(), &cipherLength), CKR_OK);
    EXPECT_EQ(cipherLength, plain.size() + 96);
    Bytes again(plain.size());
    uint64_t againLength = again.size();
    ASSERT_EQ(token_->Sm2Decrypt(0, cipher.data(), cipherLength, again.data(), &againLength), CKR_OK);
    EXPECT_EQ(again, plain);
    const Bytes fromPeer = peer::Sm2Encrypt(key.get(), plain);
    Bytes back(plain.size());
    uint64_t backLength = back.size();
    // A ciphertext made by OpenSSL shows that both sides agree on the order of the parts, which a
    // round trip through the token alone would not prove. The command carries one byte more than
    // the caller's ciphertext.
    ASSERT_EQ(token_->Sm2Decrypt(0, fromPeer.data(), fromPeer.size(), back.data(), &backLength), CKR_OK);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(Commands().back(), "00 2A 80 86 Lc=" + std::to_string(fromPeer.size() + 1) + " Le=-0 9000");
    const Bytes big(513, 1);
    EXPECT_EQ(token_->Sm2Encrypt(0, point.data(), big.data(), big.size(), cipher.data(), &cipherLength),
              CKR_DATA_LEN_RANGE);

    // A signature made on the token verifies there and with OpenSSL.
    Bytes data(32, 0x11);
    data.insert(data.end(), {'m', 's', 'g'});
    const CK_MECHANISM mechanism = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    Bytes signature(64);
    uint64_t signatureLength = signature.size();
    ASSERT_EQ(token_->Sign(&mechanism, 0, 32, data.data(), data.size(), signature.data(), &signatureLength, true),
              CKR_OK);
    // Sign takes the data, but Sm2Verify takes its hash, so the SM3 is worked out here and given
    // to both OpenSSL and the token.
    const Bytes e = peer::Sm3(data);
    EXPECT_TRUE(peer::Sm2VerifyHash(key.get(), e, signature));
    EXPECT_EQ(token_->Sm2Verify(0, e.data(), e.size(), signature.data(), signature.size()), CKR_OK);
    // One changed bit keeps the length right, so the token itself has to reject the signature, and
    // the driver reports that as a device error. The 256-byte signature below is refused for its
    // length.
    signature[5] ^= 1;
    EXPECT_EQ(token_->Sm2Verify(0, e.data(), e.size(), signature.data(), signature.size()), CKR_DEVICE_ERROR);
    const Bytes tooLong(256, 1);
    EXPECT_EQ(token_->Sm2Verify(0, e.data(), e.size(), tooLong.data(), tooLong.size()), CKR_SIGNATURE_LEN_RANGE);

    // Over-long import data is refused before anything is sent.
    ClearLog();
    // Each byte is 04, the value a point begins with, so the first byte gives no ground for
    // refusing the public key and its length of 74 does. The last call has a proper length of 32
    // and fails on key index 8.
    const Bytes over(74, 4);
    EXPECT_EQ(token_->ImportSm2PublicKey(0, over.data(), over.size()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->ImportSm2PrivateKey(0, over.data(), 39), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->ImportSm2PrivateKey(8, over.data(), 32), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Log().empty());
}

TEST_P(BankingKeysTest, TheOnCardSm3HashesInPieces)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // 1025 is two full pieces of 512 and one byte over, so the split and a very short last piece
    // are both covered. Hashing needs no login here, but init, update and final have to come in
    // this order.
    const Bytes data(1025, 0x61);
    ASSERT_EQ(token_->HashInit(), CKR_OK);
    ASSERT_EQ(token_->HashUpdate(data.data(), data.size()), CKR_OK);
    uint8_t digest[32] = {};
    ASSERT_EQ(token_->HashFinal(digest, sizeof digest), CKR_OK);
    EXPECT_EQ(Bytes(digest, digest + 32), peer::Sm3(data));
    std::vector<std::string> pieces;
    for (const std::string &line : Commands())
        if (line.rfind("10 2D", 0) == 0)
            pieces.push_back(line);
    EXPECT_EQ(pieces, (std::vector<std::string>{"10 2D 83 86 Lc=512 Le=-0 9000", "10 2D 83 86 Lc=512 Le=-0 9000",
                                                "10 2D 83 86 Lc=1 Le=-0 9000"}));
}

// The string picks both the kind of token the emulator plugs in and the driver class that talks to
// it. Each test therefore runs once per transport, with the same commands expected unless it asks
// Hid().
INSTANTIATE_TEST_SUITE_P(Transports, BankingKeysTest, ::testing::Values("mass", "hid"), Both);

} // namespace
