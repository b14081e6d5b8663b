// A PIN typed once stops opening the card when the process that typed it
// logs out: over each emulated model, a process that never logged in sends
// the raw private-key command through the auxiliary list; it runs while
// another process is logged in, and the card refuses it (6982) once that
// process has logged out. A third process, logged in all along, still
// deciphers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AuxTokenFixture.h"
#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"
#include "support/peer/PeerProcess.h"

namespace {

constexpr CK_SLOT_ID kSlot = 1;
constexpr CK_ULONG kCkrOk = CKR_OK;

class CardLogin : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module_.Loaded());
        location_ = PlugStoreToken(emulator_, GetParam(), "43");
        ASSERT_FALSE(location_.empty());
        ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        ASSERT_EQ(WaitForToken(module_.Functions(), &slot), CKR_OK);
    }
    void TearDown() override
    {
        module_->C_Finalize(nullptr);
        emulator_.Stop();
    }
    bool Banking() const { return GetParam() != "k7"; }

    // A peer with a read-write session logged in as the user; its session.
    std::string LoggedIn(PeerProcess &peer)
    {
        EXPECT_TRUE(peer.Start());
        EXPECT_EQ(peer.CallOk("p11-init"), std::vector<std::string>{"0"});
        std::vector<std::string> open = peer.CallOk("p11-open 1 rw");
        EXPECT_EQ(open.size(), 2u);
        if (open.size() != 2)
            return {};
        EXPECT_EQ(peer.CallOk("p11-login " + open[1] + " user " VARNEX_TEST_USER_PIN),
                  std::vector<std::string>{"0"});
        return open[1];
    }

    // The raw RSA private-key operation of a 1024-bit key of the card, as
    // each model frames it: the security environment, then the block.
    CK_RV RawPrivateOperation(uint8_t keyId)
    {
        const uint8_t type = Banking() ? 0x23 : 0x22;
        std::vector<uint8_t> environment = {0x00, 0x22, static_cast<uint8_t>(Banking() ? 0x81 : 0x41), 0xB8, 0x07,
                                            0x80, 0x01, 0x80, static_cast<uint8_t>(Banking() ? 0x84 : 0x83),
                                            0x02, keyId, type};
        uint8_t answer[300];
        CK_ULONG length = sizeof answer;
        CK_RV rv = module_.Aux()->E_SendVendorCommand(kSlot, environment.data(), environment.size(), answer, &length,
                                                      0, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        std::vector<uint8_t> pso = {0x00, 0x2A, static_cast<uint8_t>(Banking() ? 0x80 : 0x86),
                                    static_cast<uint8_t>(Banking() ? 0x86 : 0x80), 0x80, 0x00};
        pso.resize(5 + 128, 0x11);
        length = sizeof answer;
        return module_.Aux()->E_SendVendorCommand(kSlot, pso.data(), pso.size(), answer, &length, 0, nullptr, 0);
    }

    // A peer logged in with a new token key pair: its session and the
    // "p11-genpair-rsa" answer (RV, public and private handle).
    void SignerWithPair(PeerProcess &signer, std::string *session, std::vector<std::string> *pair)
    {
        *session = LoggedIn(signer);
        ASSERT_FALSE(session->empty());
        *pair = signer.CallOk("p11-genpair-rsa " + *session + " 1024");
        ASSERT_EQ(pair->size(), 3u);
        ASSERT_EQ((*pair)[0], "0");
    }

    // The number of a key the card runs the raw operation with (while
    // someone is logged in: the README says so); 0 when none does.
    uint8_t RunningKeyId()
    {
        for (uint8_t id = 1; id < 10; ++id)
            if (RawPrivateOperation(id) == CKR_OK)
                return id;
        return 0;
    }

    // The status word the card gave the last PSO, in either card's log
    // format ("00 2A ... SW=6982", "clear 00 2A ... 6982").
    std::string LastPsoStatus()
    {
        std::string last;
        for (const std::string &line : emulator_.Log(location_))
            if (line.find("00 2A ") != std::string::npos && line.size() >= 4)
                last = line.substr(line.size() - 4);
        return last;
    }

    ModuleLoader module_;
    TokenEmulator emulator_;
    std::string location_;
};

TEST_P(CardLogin, ALogoutLeavesTheCardUnverifiedForEveryOtherProcess)
{
    PeerProcess signer, keeper;
    std::string session;
    std::vector<std::string> pair;
    ASSERT_NO_FATAL_FAILURE(SignerWithPair(signer, &session, &pair));
    const std::string keeperSession = LoggedIn(keeper);
    ASSERT_FALSE(keeperSession.empty());

    // While a process is logged in the card runs the command for anyone of
    // the user (the README says so): this finds the new key's number.
    const uint8_t keyId = RunningKeyId();
    ASSERT_NE(keyId, 0) << "no key number ran the raw operation while the user was logged in";

    ASSERT_EQ(signer.CallOk("p11-logout " + session), std::vector<std::string>{"0"});
    EXPECT_NE(RawPrivateOperation(keyId), kCkrOk);
    EXPECT_EQ(LastPsoStatus(), "6982");

    // The process still logged in verifies its kept PIN again and deciphers.
    EXPECT_EQ(keeper.CallOk("p11-unseal " + keeperSession + " " + pair[1] + " " + pair[2]),
              std::vector<std::string>{"0"});
    EXPECT_EQ(keeper.CallOk("p11-state " + keeperSession), (std::vector<std::string>{"0", "3"}));
    // Also at once after the other's logout, with nothing between.
    ASSERT_EQ(signer.CallOk("p11-login " + session + " user " VARNEX_TEST_USER_PIN), std::vector<std::string>{"0"});
    ASSERT_EQ(signer.CallOk("p11-logout " + session), std::vector<std::string>{"0"});
    EXPECT_EQ(keeper.CallOk("p11-unseal " + keeperSession + " " + pair[1] + " " + pair[2]),
              std::vector<std::string>{"0"});

    // Its end leaves the card unverified too: the last session's close.
    ASSERT_EQ(RawPrivateOperation(keyId), CKR_OK);
    EXPECT_EQ(keeper.CallOk("p11-close " + keeperSession), std::vector<std::string>{"0"});
    EXPECT_NE(RawPrivateOperation(keyId), kCkrOk);
    EXPECT_EQ(LastPsoStatus(), "6982");
}

// A PIN change verifies the old PIN on the card: made outside a login, no
// logout would ever end that. A process logged in with the old PIN ends its
// login without spending a try on it.
TEST_P(CardLogin, APinChangeOutsideALoginLeavesTheCardUnverified)
{
    PeerProcess signer, keeper;
    std::string session;
    std::vector<std::string> pair;
    ASSERT_NO_FATAL_FAILURE(SignerWithPair(signer, &session, &pair));
    const uint8_t keyId = RunningKeyId();
    ASSERT_NE(keyId, 0) << "no key number ran the raw operation while the user was logged in";
    ASSERT_EQ(signer.CallOk("p11-close " + session), std::vector<std::string>{"0"});
    const std::string keeperSession = LoggedIn(keeper);
    ASSERT_FALSE(keeperSession.empty());

    CK_SESSION_HANDLE own = 0;
    ASSERT_EQ(module_->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own), CKR_OK);
    CK_ULONG triesBefore = 0;
    ASSERT_EQ(module_.Aux()->E_GetPinRetryCount(own, CKU_USER, &triesBefore), CKR_OK);
    std::string oldPin = VARNEX_TEST_USER_PIN, newPin = "97531864";
    ASSERT_EQ(module_->C_SetPIN(own, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), oldPin.size(),
                                reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size()),
              CKR_OK);
    EXPECT_NE(RawPrivateOperation(keyId), kCkrOk);
    EXPECT_EQ(LastPsoStatus(), "6982");

    EXPECT_NE(keeper.CallOk("p11-unseal " + keeperSession + " " + pair[1] + " " + pair[2]),
              std::vector<std::string>{"0"});
    EXPECT_EQ(keeper.CallOk("p11-state " + keeperSession), (std::vector<std::string>{"0", "2"}));
    CK_ULONG triesAfter = 0;
    ASSERT_EQ(module_.Aux()->E_GetPinRetryCount(own, CKU_USER, &triesAfter), CKR_OK);
    EXPECT_EQ(triesAfter, triesBefore) << "the old kept PIN was tried on the card";
}

// A context-specific login answers for an operation of a logged-in user: an
// operation begun before the user logged out gives none, else its verify
// would outlive every logout.
TEST_P(CardLogin, AContextLoginAfterTheLogoutLeavesTheCardUnverified)
{
    auto text = [](std::string &s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); };
    std::string pin = VARNEX_TEST_USER_PIN;
    CK_SESSION_HANDLE own = 0;
    ASSERT_EQ(module_->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own), CKR_OK);
    ASSERT_EQ(module_->C_Login(own, CKU_USER, text(pin), pin.size()), CKR_OK);
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(module_->C_GenerateKeyPair(own, &generate, pub, 2, prv, 3, &publicKey, &privateKey), CKR_OK);
    const uint8_t keyId = RunningKeyId();
    ASSERT_NE(keyId, 0) << "no key number ran the raw operation while the user was logged in";

    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(module_->C_SignInit(own, &sign, privateKey), CKR_OK);
    ASSERT_EQ(module_->C_Logout(own), CKR_OK);
    EXPECT_NE(module_->C_Login(own, CKU_CONTEXT_SPECIFIC, text(pin), pin.size()), CKR_OK);
    EXPECT_NE(RawPrivateOperation(keyId), kCkrOk);
    EXPECT_EQ(LastPsoStatus(), "6982");
    module_->C_CloseSession(own);
    EXPECT_NE(RawPrivateOperation(keyId), kCkrOk);
}

INSTANTIATE_TEST_SUITE_P(Models, CardLogin, ::testing::Values("k7", "mass", "hid"));

} // namespace
