// Login across processes on one personalised emulated token: private
// objects appear in a process only while it is logged in, the card's
// private file is touched only after a login, and failed logins, locked
// PINs, token initialisation and key generation on the token reach the
// other process as events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestTokenSettings.h"
#include "pkcs11/varnex_pkcs11.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;

constexpr const char *kLocation = "6b";

class LoginProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PersonalisedToken token;
        token.userTries = 3;
        ASSERT_FALSE(emulator_.PlugPersonalised(kLocation, {}, token).empty());
        ASSERT_TRUE(emulator_.Option(kLocation, "private-needs-login", "on"));
        for (PeerProcess *peer : {&a_, &b_}) {
            ASSERT_TRUE(peer->Start());
            ASSERT_EQ(peer->CallOk("p11-init"), Words{"0"});
            ASSERT_TRUE(Ready(*peer));
            // From now on the process collects the extended events.
            peer->CallOk("slot-wait-ex nb");
        }
        aSession_ = Open(a_);
        bSession_ = Open(b_);
    }

    bool Ready(PeerProcess &peer)
    {
        for (int i = 0; i < 200; ++i) {
            if (peer.CallOk("store-use 1") == Words{"1", "1"})
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string Open(PeerProcess &peer, const std::string &mode = "rw")
    {
        Words opened = peer.CallOk("p11-open 1 " + mode);
        EXPECT_EQ(opened.size(), 2u);
        EXPECT_EQ(opened.empty() ? "" : opened[0], "0");
        return opened.size() == 2 ? opened[1] : "";
    }

    Words Login(PeerProcess &peer, const std::string &session, const std::string &pin,
                const std::string &user = "user")
    {
        return peer.CallOk("p11-login " + session + " " + user + " " + pin);
    }

    std::string State(PeerProcess &peer, const std::string &session)
    {
        Words state = peer.CallOk("p11-state " + session);
        return state.size() == 2 && state[0] == "0" ? state[1] : "?";
    }

    // The extended events of the slot from now on, until one with that code
    // arrives (at most 10 s); the codes seen on the way are kept.
    bool SeesEvent(PeerProcess &peer, const std::string &code, Words *seen = nullptr)
    {
        for (int i = 0; i < 200; ++i) {
            Words event = peer.CallOk("slot-wait-ex nb");
            if (event.size() == 4 && event[0] == "0") {
                if (seen)
                    seen->push_back(event[2]);
                if (event[2] == code && event[3] == "0")
                    return true;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The PIN bits of the token information as the process reads it.
    unsigned long PinBits(PeerProcess &peer)
    {
        const Words token = peer.CallOk("obj-token 1");
        EXPECT_EQ(token.size(), 3u);
        if (token.size() != 3 || token[0] != "0")
            return ~0ul;
        return std::stoul(token[1], nullptr, 16) & kUserPinBits;
    }
    static constexpr unsigned long kUserPinBits =
        CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

    bool Lists(PeerProcess &peer, const std::string &handle)
    {
        for (const std::string &entry : peer.CallOk("obj-list 1"))
            if (entry.rfind(handle + ":", 0) == 0)
                return true;
        return false;
    }

    TokenEmulator emulator_;
    PeerProcess a_, b_;
    std::string aSession_, bSession_;
};

TEST_F(LoginProcessTest, PrivateObjectsShowOnlyWhileLoggedInAndTheCardNeverRefusesThePrivateFile)
{
    ASSERT_EQ(Login(a_, aSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    const Words secret = a_.CallOk("obj-create 1 secret private");
    ASSERT_EQ(secret.size(), 2u);
    ASSERT_EQ(secret[0], "0");
    EXPECT_TRUE(Lists(a_, secret[1]));

    EXPECT_FALSE(Lists(b_, secret[1]));
    ASSERT_EQ(Login(b_, bSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    EXPECT_TRUE(Lists(b_, secret[1]));
    ASSERT_EQ(b_.CallOk("p11-logout " + bSession_), Words{"0"});
    EXPECT_FALSE(Lists(b_, secret[1]));
    EXPECT_TRUE(Lists(a_, secret[1]));

    for (const std::string &line : emulator_.Log(kLocation))
        EXPECT_EQ(line.find("SW=6982"), std::string::npos) << line;
}

TEST_F(LoginProcessTest, GeneratedTokenKeyReachesTheOtherProcessFromItsRecord)
{
    ASSERT_EQ(Login(a_, aSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    const Words key = a_.CallOk("p11-genkey-aes " + aSession_);
    ASSERT_EQ(key.size(), 2u);
    ASSERT_EQ(key[0], "0");
    ASSERT_EQ(Login(b_, bSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    const Words listed = b_.CallOk("obj-list 1");
    EXPECT_NE(std::find(listed.begin(), listed.end(), key[1] + ":4:0"), listed.end());
}

// The tries are kept for every process: a read of the token information
// asks the card nothing, and shows at once what another process's login did
// to them, without waiting for its event.
TEST_F(LoginProcessTest, TokenInformationShowsEveryProcesssLoginsWithoutAskingTheCard)
{
    EXPECT_EQ(PinBits(a_), 0u);
    EXPECT_EQ(PinBits(b_), 0u);
    const uint64_t before = emulator_.ApduTotal(kLocation);
    EXPECT_EQ(PinBits(b_), 0u);
    EXPECT_EQ(PinBits(a_), 0u);
    EXPECT_EQ(emulator_.ApduTotal(kLocation), before);

    ASSERT_EQ(Login(a_, aSession_, "000000"), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_EQ(PinBits(b_), CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(Login(a_, aSession_, "000000"), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_EQ(PinBits(b_), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);

    // A login and a logout with the tries known: the VERIFY, then only the
    // two SELECTs by which the logout leaves the card unverified; no tries
    // read.
    emulator_.ClearLog(kLocation);
    ASSERT_EQ(Login(b_, bSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    ASSERT_EQ(b_.CallOk("p11-logout " + bSession_), Words{"0"});
    const std::vector<std::string> sent = emulator_.Log(kLocation);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 5), "00 20");
    EXPECT_EQ(sent[1].substr(0, 5), "00 A4");
    EXPECT_EQ(sent[2].substr(0, 5), "00 A4");
    EXPECT_EQ(PinBits(a_), 0u);
    EXPECT_EQ(PinBits(b_), 0u);
}

// A process that dies between its VERIFY and the card's answer leaves the
// tries unknown, not as they were before: the card has counted the try.
TEST_F(LoginProcessTest, AProcessKilledDuringAWrongLoginLeavesTheTriesToBeReadAgain)
{
    EXPECT_EQ(PinBits(b_), 0u);
    ASSERT_TRUE(emulator_.ClearLog(kLocation));
    ASSERT_TRUE(emulator_.Option(kLocation, "latency", "5000"));
    ASSERT_TRUE(a_.Post("p11-login " + aSession_ + " user 000000"));
    bool verified = false;
    for (int i = 0; i < 200 && !verified; ++i) {
        verified = !emulator_.LogOf(kLocation, "20").empty();
        if (!verified)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(verified) << "the VERIFY never reached the card";
    a_.Kill();
    a_.Wait();
    ASSERT_TRUE(emulator_.Option(kLocation, "latency", "0"));
    EXPECT_EQ(PinBits(b_), CKF_USER_PIN_COUNT_LOW);
}

// A failed PIN change in another process costs a try, which shows at once.
TEST_F(LoginProcessTest, AFailedPinChangeInAnotherProcessShowsItsTry)
{
    EXPECT_EQ(PinBits(b_), 0u);
    ASSERT_EQ(a_.CallOk("p11-set-pin " + aSession_ + " 000000 24681357"), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_EQ(PinBits(b_), CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(a_.CallOk("p11-set-pin " + aSession_ + " " VARNEX_TEST_USER_PIN " 24681357"), Words{"0"});
    EXPECT_EQ(PinBits(b_), 0u);
    ASSERT_EQ(Login(b_, bSession_, "24681357"), Words{"0"});
}

// A PIN changed behind the module's back leaves the tries as they were; the
// next verification shows what the card says.
TEST_F(LoginProcessTest, APinChangedBehindTheModulesBackShowsAfterTheNextVerification)
{
    EXPECT_EQ(PinBits(b_), 0u);
    ASSERT_EQ(emulator_.Run({"pin", kLocation, "user", "87654321"}), 0);
    EXPECT_EQ(PinBits(b_), 0u);
    EXPECT_EQ(Login(a_, aSession_, VARNEX_TEST_USER_PIN), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_EQ(PinBits(b_), CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(PinBits(a_), CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(Login(b_, bSession_, "87654321"), Words{"0"});
    EXPECT_EQ(PinBits(a_), 0u);
}

// A removal forgets the tries: the token that comes back in their place is
// asked again.
TEST_F(LoginProcessTest, ATokenPluggedBackIsAskedForItsTriesAgain)
{
    ASSERT_EQ(Login(a_, aSession_, "000000"), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_EQ(PinBits(b_), CKF_USER_PIN_COUNT_LOW);
    ASSERT_TRUE(emulator_.Unplug(kLocation));
    // A card with all its tries, in the same place.
    ASSERT_FALSE(emulator_.PlugPersonalised(kLocation).empty());
    for (PeerProcess *peer : {&a_, &b_}) {
        ASSERT_TRUE(Ready(*peer));
        bool cleared = false;
        for (int i = 0; i < 200 && !cleared; ++i) {
            cleared = PinBits(*peer) == 0;
            if (!cleared)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(cleared) << "the re-plugged token's tries never showed";
    }
}

TEST_F(LoginProcessTest, FailedAndLockedLoginsLogTheOtherProcessOut)
{
    ASSERT_EQ(Login(b_, bSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    EXPECT_EQ(State(b_, bSession_), "3");
    EXPECT_EQ(Login(a_, aSession_, "000000"), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_TRUE(SeesEvent(b_, "9"));
    EXPECT_EQ(State(b_, bSession_), "2");

    ASSERT_EQ(Login(b_, bSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    EXPECT_EQ(Login(a_, aSession_, "000000"), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_EQ(Login(a_, aSession_, "000000"), Words{std::to_string(CKR_PIN_INCORRECT)});
    EXPECT_EQ(Login(a_, aSession_, "000000"), Words{std::to_string(CKR_PIN_LOCKED)});
    EXPECT_TRUE(SeesEvent(b_, "7"));
    EXPECT_EQ(State(b_, bSession_), "2");

    // A PIN the token's limits refuse is no failed login.
    b_.CallOk("slot-wait-ex nb");
    EXPECT_EQ(Login(a_, aSession_, "123"), Words{std::to_string(CKR_PIN_LEN_RANGE)});
    EXPECT_EQ(Login(a_, aSession_, "1234"), Words{std::to_string(CKR_PIN_LOCKED)});
    Words seen;
    EXPECT_TRUE(SeesEvent(b_, "7", &seen));
    EXPECT_EQ(seen, Words{"7"});
}

TEST_F(LoginProcessTest, InitTokenWithASessionOpenFailsAndTellsTheOtherProcess)
{
    const std::string soPin = VARNEX_TEST_SO_PIN;
    EXPECT_EQ(a_.CallOk("p11-init-token 1 " + soPin + " Fresh"), Words{std::to_string(CKR_SESSION_EXISTS)});
    Words seen;
    EXPECT_TRUE(SeesEvent(b_, std::to_string(0x10E), &seen));
    EXPECT_EQ(seen, (Words{std::to_string(0x10C), std::to_string(0x10E)}));

    ASSERT_EQ(a_.CallOk("p11-close " + aSession_), Words{"0"});
    EXPECT_EQ(a_.CallOk("p11-init-token 1 " + soPin + " Fresh"), Words{"0"});
    seen.clear();
    EXPECT_TRUE(SeesEvent(b_, std::to_string(0x10D), &seen));
    EXPECT_EQ(seen, (Words{std::to_string(0x10C), std::to_string(0x10D)}));
    const Words token = b_.CallOk("obj-token 1");
    ASSERT_EQ(token.size(), 3u);
    EXPECT_EQ(token[2].substr(0, 6), "Fresh_");
}

TEST_F(LoginProcessTest, TokenKeyPairsAreAnnouncedAndAppearInTheOtherProcessWithTheirKeyFile)
{
    ASSERT_EQ(Login(a_, aSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    ASSERT_EQ(Login(b_, bSession_, VARNEX_TEST_USER_PIN), Words{"0"});
    b_.CallOk("slot-wait-ex nb");
    const Words pair = a_.CallOk("p11-genpair-rsa " + aSession_ + " 1024");
    ASSERT_EQ(pair.size(), 3u);
    ASSERT_EQ(pair[0], "0");
    Words seen;
    EXPECT_TRUE(SeesEvent(b_, std::to_string(0x107), &seen));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::to_string(0x106));

    // The other process rebuilds both keys from their records and key file.
    const Words mine = a_.CallOk("obj-key 1 " + pair[1]);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0], "0");
    EXPECT_EQ(mine[2].size(), 256u);
    EXPECT_EQ(b_.CallOk("obj-key 1 " + pair[1]), mine);
    EXPECT_EQ(b_.CallOk("obj-key 1 " + pair[2]), mine);

    // Once every key file is held, a generation is refused before anything
    // is announced: the next event the other process sees is a stored key's.
    Words more;
    for (int i = 0; i < 16; ++i) {
        more = a_.CallOk("p11-genpair-rsa " + aSession_ + " 1024");
        if (more.empty() || more[0] != "0")
            break;
    }
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more[0], std::to_string(CKR_DEVICE_MEMORY));
    while (b_.CallOk("slot-wait-ex nb") != Words{std::to_string(CKR_NO_EVENT), "0", "0", "0"}) {
    }
    EXPECT_EQ(a_.CallOk("p11-genpair-rsa " + aSession_ + " 1024")[0], std::to_string(CKR_DEVICE_MEMORY));
    ASSERT_EQ(a_.CallOk("p11-genkey-aes " + aSession_)[0], "0");
    std::string code;
    for (int i = 0; i < 200 && code != "3"; ++i) {
        const Words event = b_.CallOk("slot-wait-ex nb");
        code = event.size() == 4 && event[0] == "0" ? event[2] : "";
        if (code.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(code, std::to_string(0x106));
    }
    EXPECT_EQ(code, "3");
}

} // namespace
