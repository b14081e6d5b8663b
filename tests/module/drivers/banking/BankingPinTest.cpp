// PIN verification and change on both banking drivers: the PIN block the
// emulated card decrypts with its device key, the status-word mapping, the
// token's own confirmation, and the key counts of the same family.
#include <cstring>

#include "BankingDriverFixture.h"
#include "drivers/dialog/DialogLanguage.h"

using namespace bankingtest;

namespace {

class BankingPinTest : public BankingFixture {};

const std::string kPin = VARNEX_TEST_USER_PIN;

TEST_P(BankingPinTest, TheRightPinVerifiesClearsTheFlagsAndIsCached)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    uint16_t sw = 0;
    ASSERT_EQ(Verify("000000", &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C4);
    EXPECT_TRUE(token_->GetPinFlags() & CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(Verify(kPin, &sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(token_->GetPinFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
    uint8_t cached[16] = {};
    ASSERT_EQ(token_->GetCachedPin(cached), CKR_OK);
    EXPECT_EQ(std::memcmp(cached, kPin.data(), kPin.size()), 0);
    // The device key is read once, and every PIN goes as a fresh block.
    const std::vector<std::string> log = Commands();
    size_t keyReads = 0, challenges = 0;
    for (const std::string &line : log) {
        keyReads += line.rfind("80 E6 2F 01", 0) == 0;
        challenges += line.rfind("00 84 00 00 Lc=0 Le=8", 0) == 0;
    }
    EXPECT_EQ(keyReads, 1u);
    EXPECT_EQ(challenges, 2u);
    EXPECT_EQ(log.back(), "84 20 0B 11 Lc=128 Le=-0 9000");
}

TEST_P(BankingPinTest, TheTokensWordsMapToResultsAndFlags)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    const CK_FLAGS low = CKF_USER_PIN_COUNT_LOW, last = CKF_USER_PIN_FINAL_TRY, locked = CKF_USER_PIN_LOCKED;
    struct Case {
        const char *word;
        bool change;
        CK_RV rv;
        CK_FLAGS set;
        CK_FLAGS cleared;
    } cases[] = {
        {"63C2", false, CKR_PIN_INCORRECT, low, locked},
        {"63C1", false, CKR_PIN_INCORRECT, low | last, locked},
        {"63C0", false, CKR_PIN_INCORRECT, locked, low | last},
        {"6983", false, CKR_PIN_LOCKED, locked, low | last},
        {"6400", false, CKR_PIN_EXPIRED, 0, 0},
        {"6400", true, CKR_PIN_INCORRECT, 0, 0},
        {"63C2", true, CKR_PIN_INCORRECT, low, locked},
        {"6983", true, CKR_PIN_LOCKED, locked, low | last},
        {"6A80", false, CKR_PIN_INCORRECT, 0, 0},
    };
    for (const Case &c : cases) {
        Emulator({"fault", "status", c.change ? "24" : "20", c.word});
        uint16_t sw = 0;
        EXPECT_EQ(c.change ? Change(kPin, "654321", &sw) : Verify(kPin, &sw), c.rv) << c.word;
        EXPECT_EQ(sw, std::stoul(c.word, nullptr, 16)) << c.word;
        EXPECT_EQ(token_->GetPinFlags() & c.set, c.set) << c.word;
        EXPECT_EQ(token_->GetPinFlags() & c.cleared, 0u) << c.word;
        Emulator({"fault", "clear"});
    }
    // 63C2 leaves FINAL_TRY as it was.
    Emulator({"fault", "status", "20", "63C1"});
    Verify(kPin);
    Emulator({"fault", "status", "20", "63C2"});
    Verify(kPin);
    EXPECT_TRUE(token_->GetPinFlags() & last);
    Emulator({"fault", "clear"});
    EXPECT_EQ(Verify(kPin), CKR_OK);
    EXPECT_EQ(token_->GetPinFlags() & (low | last | locked), 0u);
}

TEST_P(BankingPinTest, TheCardCountsRealTriesAndAMustChangePinIsExpired)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect({"user-tries", "33"}));
    uint16_t sw = 0;
    EXPECT_EQ(Verify("1", &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C2);
    EXPECT_EQ(Verify("1", &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C1);
    EXPECT_EQ(Verify("1", &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C0);
    EXPECT_EQ(Verify(kPin, &sw), CKR_PIN_LOCKED);
    EXPECT_EQ(sw, 0x6983);

    Emulator({"option", "user-tries", "33"});
    Emulator({"option", "must-change", "on"});
    EXPECT_EQ(Verify(kPin), CKR_PIN_EXPIRED);
}

TEST_P(BankingPinTest, AChangeSendsBothPinsAndTheNewOneHolds)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ASSERT_EQ(Change(kPin, "654321"), CKR_OK);
    EXPECT_EQ(Commands().back(), "84 24 0B 11 Lc=128 Le=-0 9000");
    EXPECT_EQ(Verify(kPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify("654321"), CKR_OK);
    // A wrong old PIN changes nothing.
    EXPECT_EQ(Change("000000", "111111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify("654321"), CKR_OK);
}

TEST_P(BankingPinTest, PinDataLongerThanTheChallengeIsMaskedAgainFromItsStart)
{
    // Nine bytes: byte 8 is masked with challenge byte 0; the card only
    // finds the PIN when the driver did so.
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect({"user-pin", "123456789"}));
    EXPECT_EQ(Verify("123456789"), CKR_OK);
    const std::string longest(125, '7');
    Emulator({"option", "user-pin", longest});
    EXPECT_EQ(Verify(longest), CKR_OK);
}

TEST_P(BankingPinTest, OverlongPinsAndAWrongDeviceKeyAreRefusedBeforeAnyCommand)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ASSERT_EQ(Verify(kPin), CKR_OK); // the device key is read now
    ClearLog();
    EXPECT_EQ(Verify(std::string(126, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Change(std::string(62, '1'), std::string(62, '2')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(token_->VerifyPin(false, CKU_USER, nullptr, 4, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Log().empty());
    // The security officer has no PIN on this token.
    EXPECT_EQ(token_->VerifyPin(false, CKU_SO, reinterpret_cast<const uint8_t *>(kPin.data()), kPin.size(), nullptr),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token_->InitUserPin(nullptr, reinterpret_cast<const uint8_t *>(kPin.data()), kPin.size()),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(Log().empty());
}

TEST_P(BankingPinTest, ADeviceKeyOfAnotherSizeIsRefusedWithNoChallengeAsked)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect({"device-key-bits", "768"}));
    EXPECT_EQ(Verify(kPin), CKR_ARGUMENTS_BAD);
    for (const std::string &line : Commands())
        EXPECT_NE(line.rfind("00 84", 0), 0u) << line;
}

TEST_P(BankingPinTest, RetriesKeyStatusAndKeyContainerCount)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect({"user-tries", "35"}));
    uint64_t tries = 0;
    ASSERT_EQ(token_->GetPinRetriesLeft(CKU_USER, &tries), CKR_OK);
    EXPECT_EQ(tries, 5u);
    EXPECT_EQ(Commands().back(), "80 FC 04 00 Lc=2 Le=-0 9000");
    // The security officer's reference is not on this card.
    EXPECT_EQ(token_->GetPinRetriesLeft(CKU_SO, &tries), CKR_GENERAL_ERROR);

    uint8_t status[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_EQ(token_->GetButtonStatus(status), CKR_OK);
    EXPECT_EQ(status[0], 0);

    EXPECT_EQ(token_->GetKeyContainerCount(), 0u);
    ASSERT_EQ(Verify(kPin), CKR_OK);
    for (uint8_t index = 0; index < 3; ++index)
        ASSERT_EQ(token_->GenerateRsaKeyPair(index, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    // Key ids 02 to 04 hold keys: the count is the highest id's.
    EXPECT_EQ(token_->GetKeyContainerCount(), 4u);
    ClearLog();
    EXPECT_EQ(token_->GetKeyContainerCount(), 4u);
    EXPECT_TRUE(Log().empty());
}

// Each confirmed operation: the window's title and language, and what each
// outcome on the token gives.
TEST_P(BankingPinTest, ConfirmationsOnTheTokenDecideTheResult)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect({"confirm-verify", "on"}));
    struct Case {
        const char *outcome;
        CK_RV rv;
    } verifyCases[] = {
        {"ok", CKR_OK}, {"cancel", CKR_CANCEL}, {"timeout", CKR_VENDOR_TOKEN_TIMEOUT}, {"pin-error", CKR_PIN_INCORRECT}};
    for (const Case &c : verifyCases) {
        script_.outcome = c.outcome;
        script_.asked.clear();
        uint16_t sw = 0;
        EXPECT_EQ(Verify(kPin, &sw), c.rv) << c.outcome;
        ASSERT_EQ(script_.asked.size(), 1u);
        EXPECT_EQ(script_.asked[0].title, "common sign");
        EXPECT_EQ(script_.asked[0].language, 0x0804u);
    }
    uint8_t status[3] = {};
    script_.outcome = "ok";
    ASSERT_EQ(Verify(kPin), CKR_OK);
    ASSERT_EQ(token_->GetButtonStatus(status), CKR_OK);
    EXPECT_EQ(Bytes(status, status + 3), (Bytes{0x01, 0x90, 0x00}));

    Emulator({"option", "confirm-verify", "off"});
    Emulator({"option", "confirm-change", "on"});
    // A cancelled change leaves the old PIN; the next one gets its own result.
    script_.outcome = "cancel";
    script_.asked.clear();
    EXPECT_EQ(Change(kPin, "654321"), CKR_CANCEL);
    ASSERT_EQ(script_.asked.size(), 1u);
    EXPECT_EQ(script_.asked[0].title, Hid() ? "common sign" : "change user pin");
    // The mass-storage window follows the user's locale, asked now.
    EXPECT_EQ(script_.asked[0].language, Hid() ? 0x0804u : DetectLanguageId());
    EXPECT_EQ(Verify(kPin), CKR_OK);
    script_.outcome = "timeout";
    EXPECT_EQ(Change(kPin, "654321"), CKR_VENDOR_TOKEN_TIMEOUT);
    // A PIN error on the token: the HID driver stops at the window's result,
    // the mass-storage driver maps the word the token delivered.
    script_.outcome = "pin-error";
    uint16_t sw = 0;
    EXPECT_EQ(Change(kPin, "654321", &sw), CKR_PIN_INCORRECT);
    if (!Hid()) {
        EXPECT_EQ(sw, 0x63C4);
        EXPECT_TRUE(token_->GetPinFlags() & CKF_USER_PIN_COUNT_LOW);
    }
    script_.outcome = "ok";
    EXPECT_EQ(Change(kPin, "654321"), CKR_OK);
    EXPECT_EQ(Verify("654321"), CKR_OK);
}

TEST_P(BankingPinTest, AChangeWhoseTokenIsPulledDuringTheConfirmationFails)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect({"confirm-change", "on"}));
    // The window's poll cannot read the key: its error comes with 9000,
    // which must not pass for the token's answer.
    script_.outcome = "pulled";
    EXPECT_EQ(Change(kPin, "654321"), CKR_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Transports, BankingPinTest, ::testing::Values("mass", "hid"), Both);

} // namespace
