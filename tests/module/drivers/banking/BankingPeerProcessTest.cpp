// Two processes attached to one banking token: each runs its own device
// authentication, the token gives both the same proof for the power-on, so
// both hold the same link key and their commands interleave without
// breaking each other's link. A re-plug is a power-on: both re-attach, each
// with a new handshake, under the new key.
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/StoreImage.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;

constexpr const char *kLocation = "6b";
constexpr const char *kDevice = "0000006b";

class BankingPeerProcessTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(emulator_.Plug(GetParam(), kLocation).empty());
        // An empty store in the index file, so that the slots take the token.
        const std::vector<uint8_t> image = storetest::MakeIndex();
        char path[] = "/tmp/varnex-index-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fd);
        const int written = emulator_.Run({"write-file", kDevice, "A001", path});
        std::remove(path);
        ASSERT_EQ(written, 0);
    }

    Words Log()
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"log", kDevice}, &out), 0);
        Words lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // One handshake per process, every other command encrypted and answered
    // without a padding or link fault.
    void ExpectOneLinkFor(size_t processes)
    {
        size_t handshakes = 0;
        for (const std::string &line : Log()) {
            if (line.rfind("clear 00 47 47 4B ", 0) == 0) {
                EXPECT_EQ(line, "clear 00 47 47 4B Lc=0 Le=128 9000");
                ++handshakes;
                continue;
            }
            EXPECT_EQ(line.rfind("encrypted ", 0), 0u) << line;
            EXPECT_EQ(line.find("padding-error"), std::string::npos) << line;
        }
        EXPECT_EQ(handshakes, processes);
    }

    void Attach(PeerProcess &peer)
    {
        ASSERT_TRUE(peer.Start());
        ASSERT_EQ(peer.CallOk("p11-init"), Words{"0"});
        ASSERT_EQ(CallOkUntil(peer, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
    }

    // The two processes create objects by turns; each then lists what both
    // made.
    void Alternate(PeerProcess &a, PeerProcess &b, const std::string &round)
    {
        for (int i = 0; i < 3; ++i) {
            for (auto [peer, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
                const Words created = peer->CallOk("store-create " + round + name + std::to_string(i));
                ASSERT_FALSE(created.empty()) << name << i;
                EXPECT_EQ(created[0], "0") << name << i;
            }
        }
        for (PeerProcess *peer : {&a, &b}) {
            Words listing = peer->CallOk("store-list");
            ASSERT_FALSE(listing.empty());
            EXPECT_EQ(listing[0], "0");
            size_t mine = 0;
            for (const std::string &entry : listing)
                mine += entry.find("=" + round) != std::string::npos;
            EXPECT_EQ(mine, 6u);
        }
    }

    bool GoneFrom(PeerProcess &peer)
    {
        for (int i = 0; i < 200; ++i) {
            Words answer = peer.CallOk("store-use 1");
            if (!answer.empty() && answer[0] == "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    TokenEmulator emulator_;
};

TEST_P(BankingPeerProcessTest, TwoProcessesShareTheLinkAndReAttachAfterAReplug)
{
    PeerProcess a, b;
    ASSERT_NO_FATAL_FAILURE(Attach(a));
    ASSERT_NO_FATAL_FAILURE(Attach(b));
    ASSERT_NO_FATAL_FAILURE(Alternate(a, b, "first"));
    ExpectOneLinkFor(2);

    ASSERT_TRUE(emulator_.Unplug(kDevice));
    ASSERT_TRUE(GoneFrom(a));
    ASSERT_TRUE(GoneFrom(b));
    ASSERT_FALSE(emulator_.Plug(GetParam(), kLocation).empty());
    ASSERT_EQ(CallOkUntil(a, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
    ASSERT_EQ(CallOkUntil(b, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
    // The log starts with the plug: the new power-on's handshakes and the
    // commands under its key.
    ASSERT_NO_FATAL_FAILURE(Alternate(a, b, "second"));
    ExpectOneLinkFor(2);
}

INSTANTIATE_TEST_SUITE_P(Transports, BankingPeerProcessTest, ::testing::Values("mass", "hid"),
                         [](const auto &param) { return param.param; });

} // namespace
