// A token key pair reaches the card in one commit: a token pulled at any
// write of it leaves both keys or neither, and when neither, every key file
// is still free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestTokenSettings.h"
#include "pkcs11/varnex_pkcs11.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;

constexpr const char *kLocation = "6c";
// Kept small so that PairsThatFit can fill the card with a few generations.
constexpr unsigned kKeyFiles = 3;

std::string RuntimeFile(const std::string &name)
{
    // An unset and an empty variable both fall back to /tmp.
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

class KeyPairCommitProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PersonalisedToken token;
        token.rsaKeyFiles = kKeyFiles;
        pristine_ = RuntimeFile("pair-pristine.state");
        ASSERT_FALSE(emulator_.PlugPersonalised(kLocation, {}, token).empty());
        // Personalised once and saved; each run then starts from a copy of this file. The token is
        // unplugged before the peer starts, so the peer first meets one in PlugAndLogIn.
        ASSERT_TRUE(emulator_.Save(kLocation, pristine_));
        ASSERT_TRUE(emulator_.Unplug(kLocation));
        ASSERT_TRUE(peer_.Start());
        ASSERT_EQ(peer_.CallOk("p11-init"), Words{"0"});
    }

    // A fresh copy of the pristine card, plugged, and a logged-in session.
    void PlugAndLogIn(const std::string &state, bool fresh)
    {
        // Without fresh the state file is used as the last run left it, which is how the test sees
        // what a cut commit put on the card.
        if (fresh)
            std::filesystem::copy_file(pristine_, state, std::filesystem::copy_options::overwrite_existing);
        ASSERT_FALSE(emulator_.Plug("k7", kLocation, state).empty());
        // The peer notices a plugged token in its own time, so this polls until the slot is
        // attached and its store ready.
        ASSERT_EQ(CallOkUntil(peer_, "store-use 1", {"1", "1"}), (Words{"1", "1"})) << "token attached";
        const Words opened = peer_.CallOk("p11-open 1 rw");
        ASSERT_EQ(opened.size(), 2u);
        session_ = opened[1];
        ASSERT_EQ(peer_.CallOk("p11-login " + session_ + " user " VARNEX_TEST_USER_PIN), Words{"0"});
    }
    // Waits up to 200 times 50 ms. Without it the next PlugAndLogIn could take the old attachment
    // for the new one.
    void WaitGone()
    {
        for (int i = 0; i < 200; ++i) {
            const Words answer = peer_.CallOk("store-use 1");
            if (!answer.empty() && answer[0] == "0")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the peer never saw the token go";
    }
    Words GeneratePair() { return peer_.CallOk("p11-genpair-rsa " + session_ + " 1024"); }
    // Public and private keys the slot lists.
    std::pair<int, int> Keys()
    {
        int publicKeys = 0, privateKeys = 0;
        const Words listed = peer_.CallOk("obj-list 1");
        EXPECT_FALSE(listed.empty());
        for (size_t i = 1; i < listed.size(); ++i) {
            // The class stands between the first and the last colon: "12:3:0" has them at 2 and 4,
            // so one character from 3 on, "3", is taken. The loop starts at 1 because the first
            // word is not an entry.
            const std::string cls = listed[i].substr(listed[i].find(':') + 1, listed[i].rfind(':') - listed[i].find(':') - 1);
            publicKeys += cls == "2";
            privateKeys += cls == "3";
        }
        return {publicKeys, privateKeys};
    }
    // How many more pairs the card takes before its key files are all held.
    unsigned PairsThatFit()
    {
        unsigned made = 0;
        // One try more than there are key files, so a full card is seen to refuse. A refusal with
        // any code other than CKR_DEVICE_MEMORY fails the test.
        for (unsigned i = 0; i <= kKeyFiles; ++i) {
            const Words pair = GeneratePair();
            if (pair.empty() || pair[0] != "0") {
                EXPECT_EQ(pair.empty() ? "" : pair[0], std::to_string(CKR_DEVICE_MEMORY));
                break;
            }
            ++made;
        }
        return made;
    }

    TokenEmulator emulator_;
    PeerProcess peer_;
    std::string pristine_, session_;
};

TEST_F(KeyPairCommitProcessTest, PulledAtAnyWriteOfThePairLeavesBothKeysOrNeither)
{
    // The writes of one pair's commit on this card.
    const std::string state = RuntimeFile("pair.state");
    PlugAndLogIn(state, true);
    // Drops what login sent, so that the count below covers the generation alone.
    ASSERT_TRUE(emulator_.ClearLog(kLocation));
    ASSERT_EQ(GeneratePair().at(0), "0");
    const unsigned writes = static_cast<unsigned>(emulator_.LogOf(kLocation, "D6").size());
    ASSERT_GE(writes, 2u) << "records, then the index";
    ASSERT_TRUE(emulator_.Unplug(kLocation));
    WaitGone();

    // Cuts the commit at each of the writes counted above, from the first to the last.
    for (unsigned n = 1; n <= writes; ++n) {
        SCOPED_TRACE("pulled at write " + std::to_string(n) + " of " + std::to_string(writes));
        // A new copy each time, so that the damage of one cut does not carry over to the next.
        PlugAndLogIn(state, true);
        ASSERT_TRUE(emulator_.RemoveAt(kLocation, "D6", n));
        const Words cut = GeneratePair();
        ASSERT_FALSE(cut.empty());
        // The peer must survive the removal and answer with an error, not report a pair that was
        // cut off.
        EXPECT_NE(cut[0], "0");
        WaitGone();

        PlugAndLogIn(state, false);
        const auto [publicKeys, privateKeys] = Keys();
        EXPECT_EQ(publicKeys, privateKeys);
        EXPECT_LE(publicKeys, 1);
        // Key files must not leak: with no pair kept all 3 are free, with one pair kept 2 are.
        EXPECT_EQ(PairsThatFit(), kKeyFiles - static_cast<unsigned>(publicKeys));
        ASSERT_TRUE(emulator_.Unplug(kLocation));
        WaitGone();
    }
}

} // namespace
