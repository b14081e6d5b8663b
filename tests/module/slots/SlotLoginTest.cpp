// Slot login and the kept PIN on a personalised emulated first-model token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/k7/CTokenK7.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"
#include "support/TokenEmulator.h"

namespace {

// The pointer is valid only while the string lives. A literal passed in makes a temporary that
// lasts to the end of the full call expression, which is long enough for a Login.
const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Attaches a slot without logging in, puts the test in charge of its clock and empties the command
// log, so that a test sees only the commands it caused.
class SlotLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        location_ = emulator_.PlugPersonalised();
        ASSERT_FALSE(location_.empty());
        slot_ = std::make_unique<CSlot>(1, "QX SLOT 1", true);
        ASSERT_EQ(slot_->AttachToken(location_, CTokenK7::kDeviceType), CKR_OK);
        slot_->SetClock([this] { return now_; });
        TakeLog();
    }
    // Drops the slot while now_, which its clock reads through this fixture, still exists.
    void TearDown() override { slot_.reset(); }

    // What C_Login does after a successful user login.
    void KeepDriversBlock()
    {
        uint8_t block[16];
        ASSERT_EQ(slot_->GetToken()->GetCachedPin(block), CKR_OK);
        uint8_t encrypted[16];
        CK_ULONG length = 0;
        ASSERT_EQ(slot_->EncryptPin(block, sizeof block, encrypted, &length), CKR_OK);
        ASSERT_EQ(length, 16u);
        // Only the encrypted form goes to the slot; the clear block is copied to block_ so that a
        // test can search for it.
        slot_->StoreEncryptedPin(encrypted, length);
        std::memcpy(block_, block, sizeof block_);
    }

    CK_RV LoginUser() { return LoginUser(token_.userPin); }
    CK_RV LoginUser(const std::string &pin) { return slot_->Login(CKU_USER, Bytes(pin), pin.size()); }

    CK_FLAGS StoredFlags()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(slot_->GetStore()->GetTokenInfo(&info), CKR_OK);
        return info.flags;
    }

    // The APDU log since the last call as "INS Lc SW" lines.
    std::vector<std::string> TakeLog()
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"log", location_, "clear"}, &out), 0);
        // Lines of any other shape are skipped. A line starting "00 20 00 01 Lc=16", with a status
        // of 9000, comes out as "20 16 9000".
        static const std::regex kLine(R"(^\w\w (\w\w) \w\w \w\w Lc=(\d+) Le=\S+ SW=(\w{4}).*)");
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, kLine))
                lines.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
        }
        return lines;
    }

    PersonalisedToken token_;
    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CSlot> slot_;
    time_t now_ = 1000000;
    uint8_t block_[16] = {};
};

TEST_F(SlotLoginTest, KeptPinIsVerifiedAgainAsTheDriverSentItAndNeverKeptInTheClear)
{
    ASSERT_EQ(LoginUser(), CKR_OK);
    EXPECT_TRUE(slot_->IsUserLoggedIn());
    KeepDriversBlock();
    const SecureBuffer &kept = slot_->GetKeptPin();
    ASSERT_EQ(kept.size(), 16u);
    // Unequal blocks could still share a half, so the loop below looks for bytes 0-7 and 8-15 at
    // every position.
    EXPECT_NE(std::memcmp(kept.data(), block_, 16), 0);
    // The digest never appears in the clear, not even in part.
    for (size_t i = 0; i + 8 <= 16; i += 8)
        EXPECT_EQ(std::search(kept.begin(), kept.end(), block_ + i, block_ + i + 8), kept.end());
    TakeLog();

    EXPECT_EQ(slot_->ReverifyCachedPin(), CKR_OK);
    // Exactly one command is allowed: VERIFY (INS 20) with the 16-byte block, answered with
    // success.
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"20 16 9000"});
    EXPECT_TRUE(slot_->IsUserLoggedIn());
}

// Covers two ways to lose the login, an explicit logout and a timeout. In both cases the refusal
// must come without any command to the token.
TEST_F(SlotLoginTest, KeptPinServesNoOneAfterLogoutOrAnExpiredLogin)
{
    ASSERT_EQ(slot_->GetStore()->SetLoginCacheTimeout(60000), CKR_OK);
    ASSERT_EQ(LoginUser(), CKR_OK);
    KeepDriversBlock();
    ASSERT_EQ(slot_->Logout(), CKR_OK);
    EXPECT_TRUE(slot_->GetKeptPin().empty());
    TakeLog();
    EXPECT_EQ(slot_->ReverifyCachedPin(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(TakeLog().empty());

    ASSERT_EQ(LoginUser(), CKR_OK);
    KeepDriversBlock();
    now_ += 59;
    ASSERT_EQ(slot_->Lock(), CKR_OK);
    EXPECT_TRUE(slot_->IsUserLoggedIn());
    slot_->Unlock();
    // The login is now 120 seconds old and the last lock 61 seconds ago, so the 60-second limit
    // has passed whichever is counted. The state is read after Lock both times.
    now_ += 61;
    ASSERT_EQ(slot_->Lock(), CKR_OK);
    EXPECT_FALSE(slot_->IsUserLoggedIn());
    slot_->Unlock();
    TakeLog();
    EXPECT_EQ(slot_->ReverifyCachedPin(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(SlotLoginTest, NoKeptPinOrAShortBlockSendsNothing)
{
    ASSERT_EQ(LoginUser(), CKR_OK);
    TakeLog();
    // The user is logged in here but no block was stored, hence a different error from the one
    // after a logout.
    EXPECT_EQ(slot_->ReverifyCachedPin(), CKR_PIN_INCORRECT);
    uint8_t block[16] = {1};
    uint8_t out[16];
    CK_ULONG length = 0;
    EXPECT_EQ(slot_->EncryptPin(block, 15, out, &length), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(SlotLoginTest, PinOutsideTheTokensLimitsIsRefusedBeforeTheToken)
{
    // One PIN has 3 characters and the other 17.
    for (const std::string pin : {"123", "12345678901234567"}) {
        EXPECT_EQ(LoginUser(pin), CKR_PIN_LEN_RANGE) << pin;
        EXPECT_EQ(slot_->Login(CKU_SO, Bytes(pin), pin.size()), CKR_PIN_LEN_RANGE) << pin;
    }
    // The PIN is the right one, so only the unknown user type can cause the refusal.
    EXPECT_EQ(slot_->Login(3, Bytes(token_.userPin), token_.userPin.size()), CKR_ARGUMENTS_BAD);
    // Only the tries counts are read.
    for (const std::string &line : TakeLog())
        EXPECT_EQ(line.substr(0, 2), "FC") << line;
    EXPECT_TRUE(slot_->IsPublic());
}

TEST_F(SlotLoginTest, WrongPinsRaiseThePinFlagsAndTheRightOneClearsThem)
{
    const CK_FLAGS before = StoredFlags();
    EXPECT_EQ(LoginUser("000000"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(slot_->IsPublic());
    // Compares the whole flag word, so the failed login may add this one flag and change nothing
    // else.
    EXPECT_EQ(StoredFlags(), before | CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(slot_->Login(CKU_SO, Bytes("00000000"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(StoredFlags() & CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW);

    ASSERT_EQ(LoginUser(), CKR_OK);
    EXPECT_EQ(StoredFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
    // The user's success clears the user flags alone; the SO's warning stays.
    EXPECT_EQ(StoredFlags() & CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW);
    // The flags no longer change: the header is not written again.
    ASSERT_EQ(slot_->Logout(), CKR_OK);
    // Leaves only the second login in the log, where an UPDATE BINARY (INS D6) would betray a
    // write.
    TakeLog();
    ASSERT_EQ(LoginUser(), CKR_OK);
    for (const std::string &line : TakeLog())
        EXPECT_NE(line.substr(0, 2), "D6") << line;
}

TEST_F(SlotLoginTest, ContextLoginVerifiesWithoutChangingTheLoginState)
{
    ASSERT_EQ(slot_->Login(CKU_CONTEXT_SPECIFIC, Bytes(token_.userPin), token_.userPin.size()), CKR_OK);
    EXPECT_TRUE(slot_->IsPublic());
    // Works without a logout in between, as the context login left nobody logged in.
    ASSERT_EQ(slot_->Login(CKU_SO, Bytes(token_.soPin), token_.soPin.size()), CKR_OK);
    EXPECT_TRUE(slot_->IsSOLoggedIn());
}

TEST_F(SlotLoginTest, CompleteLoginDoesTheBookkeepingWithoutTheToken)
{
    // Raises the low-count flag first, so that CompleteLogin has something to clear.
    EXPECT_EQ(LoginUser("000000"), CKR_PIN_INCORRECT);
    // As the PIN window does it.
    ASSERT_EQ(slot_->GetToken()->VerifyPin(true, CKU_USER, Bytes(token_.userPin), token_.userPin.size(), nullptr),
              CKR_OK);
    // Drops the direct VERIFY from the log; any INS 20 found later would come from CompleteLogin.
    TakeLog();
    ASSERT_EQ(slot_->CompleteLogin(CKU_USER), CKR_OK);
    EXPECT_TRUE(slot_->IsUserLoggedIn());
    EXPECT_EQ(StoredFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
    for (const std::string &line : TakeLog())
        EXPECT_NE(line.substr(0, 2), "20") << line;
    EXPECT_EQ(slot_->CompleteLogin(7), CKR_ARGUMENTS_BAD);
}

} // namespace
