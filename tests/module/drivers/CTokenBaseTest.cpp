// The bodies CTokenBase defines once for all drivers.
#include <gtest/gtest.h>

#include <mbedtls/md5.h>

#include "drivers/CTokenBase.h"
#include "support/FakeCard.h"
#include "support/FakeToken.h"

namespace {

using fake::Bytes;

// Joins a fake token to a scripted card: tests queue answers in card.script, then look at
// card.received and token.calls to see what was done.
class DeviceInfoTest : public ::testing::Test {
protected:
    void SetUp() override { token.card = &card; }
    fake::FakeToken token;
    fake::FakeCard card;
};

TEST_F(DeviceInfoTest, NullRecordSendsNothing)
{
    // The null check has to come before any traffic, which the empty call list proves.
    EXPECT_EQ(token.GetDeviceInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.calls.empty());
}

// answer and sw are what the card replies; infoByte and infoWord are what the record must hold
// afterwards.
struct InfoRow {
    Bytes answer;
    uint16_t sw;
    uint8_t infoByte;
    uint64_t infoWord;
};

class DeviceInfoAnswers : public DeviceInfoTest, public ::testing::WithParamInterface<InfoRow> {};

// Each row must end in CKR_OK, even the one where the card refuses with 6D00: the card's
// information is optional, and fields that cannot be read are filled with FF.
TEST_P(DeviceInfoAnswers, FillTheRecord)
{
    card.script.push_back({GetParam().answer, GetParam().sw});
    DeviceInfo info{};
    ASSERT_EQ(token.GetDeviceInfo(&info), CKR_OK);
    EXPECT_EQ(info.ApplicationKind, kApplicationPresent);
    EXPECT_EQ(info.InfoByte, GetParam().infoByte);
    EXPECT_EQ(static_cast<uint64_t>(info.InfoWord), GetParam().infoWord);
    EXPECT_EQ(static_cast<uint64_t>(info.AtrLength), token.atr.size());
    EXPECT_EQ(Bytes(info.Atr, info.Atr + token.atr.size()), token.atr);
    EXPECT_EQ(Bytes(info.SerialNumber, info.SerialNumber + 8), Bytes(token.serial, token.serial + 8));
    EXPECT_EQ(static_cast<uint64_t>(info.SerialLength), 8u);
    EXPECT_EQ(info.Version[0], token.version[0]);
    // One command only; a refused or odd-sized answer must not lead to a second attempt.
    ASSERT_EQ(card.received.size(), 1u);
    EXPECT_EQ(card.received[0], (Bytes{0x80, 0xEA, 0x00, 0x02, 0x00}));
}

// Five bytes are the info byte and then a big-endian word: EE A1 B2 C3 D4 gives 0xEE and
// 0xA1B2C3D4. Four bytes are the word alone, and the info byte stays 0xFF. With 3 or 6 bytes,
// neither field is taken from the answer.
INSTANTIATE_TEST_SUITE_P(Rows, DeviceInfoAnswers, ::testing::Values(
    InfoRow{{0xEE, 0xA1, 0xB2, 0xC3, 0xD4}, 0x9000, 0xEE, 0xA1B2C3D4},
    InfoRow{{0xA1, 0xB2, 0xC3, 0xD4}, 0x9000, 0xFF, 0xA1B2C3D4},
    InfoRow{{0x01, 0x02, 0x03}, 0x9000, 0xFF, 0xFFFFFFFF},
    InfoRow{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x9000, 0xFF, 0xFFFFFFFF}, // too long for the buffer
    InfoRow{{}, 0x6D00, 0xFF, 0xFFFFFFFF}));

TEST_F(DeviceInfoTest, AbsentApplicationAndEraseToken)
{
    token.applicationPresent = false;
    DeviceInfo info{};
    ASSERT_EQ(token.GetDeviceInfo(&info), CKR_OK);
    EXPECT_EQ(info.ApplicationKind, kApplicationAbsent);
    // With no application there is nothing to erase, so the call succeeds without reaching
    // EraseCard.
    EXPECT_EQ(token.EraseToken(reinterpret_cast<const uint8_t *>("x"), 1), CKR_OK);
    EXPECT_EQ(std::count(token.calls.begin(), token.calls.end(), "EraseCard"), 0);

    token.applicationPresent = true;
    const uint8_t credential[] = {'1', '2', '3', '4'};
    ASSERT_EQ(token.EraseToken(credential, sizeof credential), CKR_OK);
    // The driver's erase step receives the 16-byte digest of the credential, not the four
    // characters themselves.
    const SecureBuffer digest = CTokenBase::MakeDigest16(credential, sizeof credential);
    EXPECT_EQ(token.erasedWith, Bytes(digest.begin(), digest.end()));
}

TEST(MakeDigest16, Md5WithFfTurnedIntoFe)
{
    // A null pointer gives an empty buffer, whatever the length. A valid pointer with length 0,
    // tested at the end, still gives 16 bytes.
    EXPECT_TRUE(CTokenBase::MakeDigest16(nullptr, 5).empty());
    // Find an input whose MD5 holds an FF byte and compare with mbed TLS.
    for (uint8_t i = 0;; ++i) {
        uint8_t md5[16];
        mbedtls_md5_ret(&i, 1, md5);
        // A digest without an FF byte would pass even if nothing were replaced, so such inputs are
        // skipped.
        if (std::find(md5, md5 + 16, 0xFF) == md5 + 16)
            continue;
        const SecureBuffer digest = CTokenBase::MakeDigest16(&i, 1);
        ASSERT_EQ(digest.size(), 16u);
        // Every FF must become FE and the other bytes must stay as mbed TLS computed them.
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(digest[k], md5[k] == 0xFF ? 0xFE : md5[k]);
        break;
    }
    uint8_t empty[16];
    mbedtls_md5_ret(nullptr, 0, empty);
    const uint8_t none = 0;
    EXPECT_EQ(CTokenBase::MakeDigest16(&none, 0).size(), 16u);
}

TEST(TokenBase, BaseBodiesAndMechanismTable)
{
    fake::FakeToken token;
    EXPECT_TRUE(token.IsMechanismInHardware(CKM_RSA_PKCS));
    EXPECT_FALSE(token.IsMechanismInHardware(CKM_SHA_1));   // listed, software
    EXPECT_FALSE(token.IsMechanismInHardware(CKM_AES_ECB)); // not listed
    // Adding a listed type again, now with CKF_HW, must not turn the software row into a hardware
    // one.
    token.AddMechanism(CKM_SHA_1, 0, 0, CKF_HW);              // a present type keeps its row
    EXPECT_FALSE(token.IsMechanismInHardware(CKM_SHA_1));

    // The qualified names call the base class bodies directly, past any override in the fake
    // token.
    EXPECT_EQ(token.CTokenBase::SendRawApdu(nullptr, 0, nullptr, nullptr, 0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.CTokenBase::GetTokenType(), 0u);
    // Starts at 7 so that the 0 checked below must have been written by the call.
    uint64_t tries = 7;
    EXPECT_EQ(token.CTokenBase::GetPinRetriesLeft(CKU_USER, &tries), CKR_OK);
    EXPECT_EQ(tries, 0u);
    // The reverse case: the base body reports success but leaves the caller's buffer alone.
    uint8_t button[3] = {9, 9, 9};
    EXPECT_EQ(token.CTokenBase::GetButtonStatus(button), CKR_OK);
    EXPECT_EQ(button[0], 9);
    EXPECT_EQ(token.CheckStoreKind(0x20000), CKR_OK);
    EXPECT_EQ(token.KeyPairHook(0, 0x2B), CKR_OK);
}

TEST(TokenBase, CachedPinKeptAfterVerifyAndWipedOnDisconnect)
{
    fake::FakeToken token;
    ASSERT_EQ(token.Connect(), CKR_OK);
    uint8_t cached[16];
    ASSERT_EQ(token.GetCachedPin(cached), CKR_OK);
    EXPECT_EQ(Bytes(cached, cached + 16), Bytes(16, 0));

    const Bytes digest(16, 0xAB);
    token.KeepCachedPin(digest.data(), digest.size());
    const Bytes shorter = {1, 2, 3};
    // Only the first three bytes are overwritten, so the cache then reads 01 02 03 followed by
    // thirteen AB bytes. The length given does not clear the tail.
    token.KeepCachedPin(shorter.data(), shorter.size()); // the rest stays
    token.GetCachedPin(cached);
    Bytes expected = digest;
    std::copy(shorter.begin(), shorter.end(), expected.begin());
    EXPECT_EQ(Bytes(cached, cached + 16), expected);

    // Disconnect has to clear the cached digest, or it would outlive the session it was verified
    // in.
    token.Disconnect();
    token.GetCachedPin(cached);
    EXPECT_EQ(Bytes(cached, cached + 16), Bytes(16, 0));
}

TEST(TokenBase, FakePinCounterLocksAfterItsTries)
{
    fake::FakeToken token;
    // Two tries: the first wrong PIN leaves one, reported as 63C1 with the count in the last
    // digit, and the second locks the PIN.
    token.maxTries = token.userTriesLeft = 2;
    const uint8_t wrong[] = {'0', '0', '0', '0', '0', '0'};
    uint16_t sw = 0;
    EXPECT_EQ(token.VerifyPin(true, CKU_USER, wrong, sizeof wrong, &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C1);
    EXPECT_EQ(token.GetPinFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(token.VerifyPin(true, CKU_USER, wrong, sizeof wrong, &sw), CKR_PIN_LOCKED);
    // Once locked, even the correct PIN is refused, now with 6983, and the flags change from the
    // final-try warning to locked.
    EXPECT_EQ(token.VerifyPin(true, CKU_USER, token.userPin.data(), token.userPin.size(), &sw), CKR_PIN_LOCKED);
    EXPECT_EQ(sw, 0x6983);
    EXPECT_EQ(token.GetPinFlags(), CKF_USER_PIN_LOCKED);
}

} // namespace
