// Signing on both banking drivers: RSA over module-made hashes, display
// documents hashed on the token, SM2 file documents whose texts the token
// shows, the confirmation on the token and the HID driver's own poll.
#include <openssl/evp.h>

#include <cstring>

#include "BankingDriverFixture.h"
#include "module/drivers/OpensslPeer.h"

using namespace bankingtest;
namespace peer = opensslpeer;

namespace {

const std::string kPin = VARNEX_TEST_USER_PIN;
const Bytes kSm2Id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A display document of exactly `size` bytes.
Bytes DisplayDocument(size_t size, bool sm2Section = false)
{
    std::string head = "<T><D><M><k>amount</k><v>";
    std::string tail = std::string("</v></M></D>") + (sm2Section ? "<E><M><k>to</k><v>x</v></M></E>" : "") + "</T>";
    return Text(head + std::string(size - head.size() - tail.size(), '9') + tail);
}

class BankingSignTest : public BankingFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
        ASSERT_EQ(Verify(kPin), CKR_OK);
    }

    peer::Pkey RsaKey()
    {
        EXPECT_EQ(token_->GenerateRsaKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
        Bytes n(128), e(8);
        uint64_t nLength = n.size(), eLength = e.size();
        EXPECT_EQ(token_->ReadRsaPublicKey(0, n.data(), &nLength, e.data(), &eLength, 0), CKR_OK);
        e.resize(eLength);
        return peer::RsaPublicKey(n, e);
    }
    peer::Pkey Sm2Key()
    {
        EXPECT_EQ(token_->GenerateSm2KeyPair(0, 0, 0, nullptr, nullptr), CKR_OK);
        Bytes point(65);
        uint64_t length = point.size();
        EXPECT_EQ(token_->ReadSm2PublicKey(0, point.data(), &length, nullptr, nullptr), CKR_OK);
        return peer::Sm2PublicKey(point);
    }

    CK_RV Sign(CK_MECHANISM_TYPE type, const Bytes &data, Bytes *signature, uint8_t keyIndex = 0)
    {
        const CK_MECHANISM mechanism = {type, nullptr, 0};
        signature->assign(600, 0);
        uint64_t length = signature->size();
        const CK_RV rv =
            token_->Sign(&mechanism, keyIndex, 128, data.data(), data.size(), signature->data(), &length, true);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    // Log lines of the signing commands (MSE, PSO, fetch).
    std::vector<std::string> SignCommands()
    {
        std::vector<std::string> out;
        for (const std::string &line : Commands())
            if (line.rfind("00 22", 0) == 0 || line.find(" 2A ") == 2 || line.rfind("80 38", 0) == 0)
                out.push_back(line);
        return out;
    }

    // Z, then the message.
    static Bytes WithZ(const Bytes &message)
    {
        Bytes data(32, 0x5A);
        data.insert(data.end(), message.begin(), message.end());
        return data;
    }
};

TEST_P(BankingSignTest, RsaMechanismsSignModuleMadeHashes)
{
    peer::Pkey key = RsaKey();
    const Bytes message = Text("transfer 100");
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const char *digest;
        size_t hashLength;
    } cases[] = {{CKM_MD5_RSA_PKCS, "MD5", 16}, {CKM_SHA1_RSA_PKCS, "SHA1", 20}};
    for (const Case &c : cases) {
        ClearLog();
        Bytes signature;
        ASSERT_EQ(Sign(c.mechanism, message, &signature), CKR_OK) << c.digest;
        EXPECT_TRUE(peer::RsaVerify(key.get(), c.digest, message, signature)) << c.digest;
        EXPECT_EQ(SignCommands(), (std::vector<std::string>{"00 22 41 B6 Lc=7 Le=-0 9000",
                                                            "00 2A 90 81 Lc=" + std::to_string(c.hashLength) +
                                                                " Le=-0 9000",
                                                            "00 2A 9E 00 Lc=0 Le=128 9000"}));
    }
    // CKM_RSA_PKCS: the caller's DigestInfo as it is.
    const Bytes block = peer::Pkcs1Sha256Block(message, 128);
    const Bytes info(block.end() - 51, block.end());
    Bytes signature;
    ASSERT_EQ(Sign(CKM_RSA_PKCS, info, &signature), CKR_OK);
    EXPECT_TRUE(peer::RsaVerify(key.get(), "SHA256", message, signature));

    // A null signature pointer gives the length.
    const CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    uint64_t length = 0;
    ASSERT_EQ(token_->Sign(&mechanism, 0, 128, message.data(), message.size(), nullptr, &length, true), CKR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(Sign(CKM_SHA512_RSA_PKCS, message, &signature), CKR_MECHANISM_INVALID);
}

TEST_P(BankingSignTest, ASha256DisplayDocumentIsHashedOnTheTokenAndConfirmed)
{
    peer::Pkey key = RsaKey();
    for (size_t size : {size_t(1024), size_t(1000)}) {
        const Bytes document = DisplayDocument(size);
        ClearLog();
        script_.asked.clear();
        Bytes signature;
        ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, document, &signature), CKR_OK) << size;
        EXPECT_TRUE(peer::RsaVerify(key.get(), "SHA256", document, signature));
        std::vector<std::string> expected = {"00 22 41 B6 Lc=7 Le=-0 9000"};
        if (size == 1024) {
            expected.push_back("10 2A 90 80 Lc=1023 Le=-0 9000");
            expected.push_back("00 2A 90 80 Lc=1 Le=-0 9000");
        } else {
            expected.push_back("00 2A 90 80 Lc=1000 Le=-0 9000");
        }
        expected.push_back("00 2A 9E 00 Lc=0 Le=128 9001");
        expected.push_back("80 38 00 00 Lc=0 Le=0 9000");
        EXPECT_EQ(SignCommands(), expected);
        ASSERT_EQ(script_.asked.size(), 1u);
        EXPECT_EQ(script_.asked[0].title, "common sign");
        EXPECT_EQ(script_.asked[0].language, 0x0804u);
    }
    // Cancelled on the token: nothing is fetched.
    script_.outcome = "cancel";
    ClearLog();
    Bytes signature;
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, DisplayDocument(500), &signature), CKR_CANCEL);
    EXPECT_NE(SignCommands().back().rfind("80 38", 0), 0u);
    // Not a display document: nothing is sent.
    ClearLog();
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, Text("plain text"), &signature), CKR_DATA_INVALID);
    EXPECT_TRUE(Log().empty());
    // A device error is one, and a token pulled half-way is gone.
    script_.outcome = "ok";
    Emulator({"fault", "status", "2A", "6F00"});
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, DisplayDocument(500), &signature), CKR_DEVICE_ERROR);
    Emulator({"fault", "clear"});
    script_.outcome = "pulled";
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, DisplayDocument(500), &signature), CKR_DEVICE_REMOVED);
}

TEST_P(BankingSignTest, Sm2DocumentsChooseWhereTheHashIsMade)
{
    peer::Pkey key = Sm2Key();
    Bytes signature;

    // A display document with "E": Z and the document hashed on the token.
    const Bytes display = WithZ(DisplayDocument(300, true));
    ClearLog();
    ASSERT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, display, &signature), CKR_OK);
    EXPECT_TRUE(peer::Sm2VerifyHash(key.get(), peer::Sm3(display), signature));
    EXPECT_EQ(SignCommands()[1], "00 2A 90 80 Lc=" + std::to_string(display.size()) + " Le=-0 9000");

    // Without "E" it is neither form: the module hashes it.
    const Bytes noE = WithZ(DisplayDocument(300, false));
    ClearLog();
    ASSERT_EQ(Sign(CKM_SM2_SIGN_VERIFY, noE, &signature), CKR_OK);
    EXPECT_TRUE(peer::Sm2VerifyHash(key.get(), peer::Sm3(noE), signature));
    EXPECT_EQ(SignCommands(), (std::vector<std::string>{"00 22 41 B6 Lc=7 Le=-0 9000", "00 2A 90 81 Lc=32 Le=-0 9000",
                                                        "00 2A 9E 00 Lc=0 Le=0 9000"}));

    // A file document: K||V shown, Base64(V) closing; the token signs V.
    const Bytes file = WithZ(Text("<T><DMBFILE><M><k>payee</k><v>ACME 42.00</v></M></DMBFILE></T>"));
    ClearLog();
    ASSERT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, file, &signature), CKR_OK);
    EXPECT_TRUE(peer::Sm2VerifyMessage(key.get(), kSm2Id, Text("ACME 42.00"), signature));
    EXPECT_EQ(SignCommands(),
              (std::vector<std::string>{"00 22 41 B6 Lc=7 Le=-0 9000", "10 2A 90 83 Lc=15 Le=-0 9000",
                                        "00 2A 90 83 Lc=16 Le=-0 9000", "00 2A 9E 00 Lc=0 Le=0 9001",
                                        "80 38 00 00 Lc=0 Le=0 9000"}));

    // An empty "v" is no file document: the module hashes it.
    const Bytes empty = WithZ(Text("<T><DMBFILE><M><k>payee</k><v></v></M></DMBFILE></T>"));
    ASSERT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, empty, &signature), CKR_OK);
    EXPECT_TRUE(peer::Sm2VerifyHash(key.get(), peer::Sm3(empty), signature));

    // One without "M" does not sign the texts of the one before.
    ASSERT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, file, &signature), CKR_OK);
    ClearLog();
    EXPECT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, WithZ(Text("<T><DMBFILE/></T>")), &signature), CKR_DATA_INVALID);
    EXPECT_TRUE(Log().empty());

    EXPECT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, Bytes(31, 1), &signature), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, file, &signature, 8), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Log().empty());
}

TEST_P(BankingSignTest, TheHidDriverPollsTheKeyAfterTheWindowWithinABound)
{
    if (!Hid())
        GTEST_SKIP() << "only the HID driver polls after the window";
    RsaKey();
    const Bytes document = DisplayDocument(400);
    Bytes signature;
    // The window closes before the key is read: the driver polls once a
    // second until the key is pressed.
    script_.outcome = "skip";
    pacing_.onLongPause = [this](uint64_t pauses) {
        if (pauses == 3)
            emulator_.Run({"button", location_, "ok"});
    };
    ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, document, &signature), CKR_OK);
    EXPECT_EQ(pacing_.longPauses_, 3u);
    EXPECT_EQ(signature.size(), 128u);

    // No key at all: the poll gives up after the token's time-out.
    pacing_.onLongPause = nullptr;
    pacing_.longPauses_ = 0;
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, document, &signature), CKR_VENDOR_TOKEN_TIMEOUT);
    EXPECT_GE(pacing_.longPauses_, 100u);
    EXPECT_LE(pacing_.longPauses_, 120u);

    // A poll the token refuses ends the wait.
    Emulator({"fault", "status", "36", "6A86"});
    EXPECT_EQ(Sign(CKM_SHA256_RSA_PKCS, document, &signature), CKR_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Transports, BankingSignTest, ::testing::Values("mass", "hid"), Both);

} // namespace
