/*
 * Checks that a card's state survives being written out and read back, and that damaged input is
 * refused. Encode and Decode work on bytes in memory, Save and Load on a file in a temporary
 * directory made for each test. The round trip is judged mostly through commands sent to a second
 * card that takes over the loaded state.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "CardHost.h"
#include "card/CardStateFile.h"

using cardtest::Bytes;
using cardtest::Hex;
using cardtest::Sw;
using emucard::StateFileResult;

namespace {

class StateFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/emucard-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/token.state";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first. In a test that saved
        // nothing this call just fails.
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
    emucard::CardCrypto crypto;
    emucard::CardStateFile file{crypto};
};

TEST_F(StateFileTest, RoundTripKeepsFilesRecordsAndCounters) {
    emucard::Card card{emucard::CardPersonality::K7()};
    cardtest::CardHost host{card};
    host.Initialise(3, Bytes(16, 0x11), 4, Bytes(16, 0x22));
    // A002 can be selected directly here because Initialise leaves the card in the DF it created.
    ASSERT_EQ(Sw(host.Send(Hex("00A4000002A002"))), 0x9000);
    ASSERT_EQ(Sw(host.Send(Hex("80D6001003AABBCC"))), 0x9000);
    // One wrong PIN lowers the user counter from 0x33 to 0x32, a value that a freshly initialised
    // card would not show after the reload.
    ASSERT_EQ(Sw(host.Send(Hex("0020000010 55555555555555555555555555555555"))), 0x63C2);
    ASSERT_EQ(file.Save(path, card.State()), StateFileResult::Ok);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The saved file may be read and written by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    emucard::Card reloaded{emucard::CardPersonality::K7()};
    emucard::CardState loaded;
    ASSERT_EQ(file.Load(path, loaded), StateFileResult::Ok);
    reloaded.ReplaceState(std::move(loaded));
    cardtest::CardHost again{reloaded};
    EXPECT_EQ(again.Send(Hex("80FC040001")), Hex("32 9000"));
    EXPECT_EQ(again.Send(Hex("80FC040101")), Hex("44 9000"));
    // After a power-up the card stands in the MF: A002 is reached through its DF.
    EXPECT_EQ(Sw(again.Send(Hex("00A4000002A002"))), 0x6A82);
    ASSERT_EQ(Sw(again.Send(Hex("00A40000022001"))), 0x9000);
    ASSERT_EQ(Sw(again.Send(Hex("00A4000002A002"))), 0x9000);
    EXPECT_EQ(again.Send(Hex("80B0001003")), Hex("AABBCC 9000"));
    // The transport key of the MF came back: a new EF can be created.
    const auto& transport = reloaded.Personality().keys.transportKey;
    EXPECT_EQ(Sw(again.SendMac(Hex("84E00200"), Hex("A004 0010 000000101010101010101010100000"), transport)),
              0x9000);
    emucard::SecureBytes a;
    emucard::SecureBytes b;
    ASSERT_TRUE(file.Encode(card.State(), a));
    ASSERT_TRUE(file.Encode(emucard::CardState{}, b));
    EXPECT_NE(a, b);
}

TEST_F(StateFileTest, TaggedValuesAreKeptAndAFileWithoutThemReadsAsBefore) {
    emucard::Card card{emucard::CardPersonality::K7()};
    cardtest::CardHost host{card};
    emucard::SecureBytes without;
    ASSERT_TRUE(file.Encode(card.State(), without));
    // The body is a two-byte tag, a length byte and the value, so three value bytes make a body of
    // six.
    ASSERT_EQ(Sw(host.Send(Hex("80524D6B06 0102 03 AABBCC"))), 0x9000);
    ASSERT_EQ(Sw(host.Send(Hex("80524D6B03 0A0B 00"))), 0x9000);
    // A length byte that disagrees with the body is refused, nothing kept.
    EXPECT_EQ(Sw(host.Send(Hex("80524D6B06 0C0D 04 AABBCC"))), 0x6700);
    ASSERT_EQ(file.Save(path, card.State()), StateFileResult::Ok);
    emucard::CardState loaded;
    ASSERT_EQ(file.Load(path, loaded), StateFileResult::Ok);
    ASSERT_EQ(loaded.tagged.size(), 2u);
    EXPECT_EQ(loaded.tagged[0x0102], Hex("AABBCC"));
    // An empty value still counts as a stored tag: the size of two checked above includes it.
    EXPECT_TRUE(loaded.tagged[0x0A0B].empty());

    // No tagged value: the encoding is the one it always was.
    emucard::CardState plain;
    ASSERT_TRUE(file.Decode(without, plain));
    emucard::SecureBytes again;
    ASSERT_TRUE(file.Encode(plain, again));
    // Equal bytes after decoding and encoding again mean that Encode depends on the state alone.
    EXPECT_EQ(again, without);
}

TEST_F(StateFileTest, RefusesDamagedFiles) {
    emucard::Card card{emucard::CardPersonality::K7()};
    cardtest::CardHost host{card};
    host.Initialise(3, Bytes(16, 0x11), 3, Bytes(16, 0x22));
    emucard::SecureBytes good;
    ASSERT_TRUE(file.Encode(card.State(), good));
    emucard::CardState target;
    ASSERT_TRUE(file.Decode(good, target));

    // One flipped bit at the start, near it, in the middle or in the last byte must each be
    // noticed.
    for (size_t at : {size_t{0}, size_t{9}, size_t{20}, good.size() / 2, good.size() - 1}) {
        emucard::SecureBytes damaged = good;
        damaged[at] ^= 0x40;
        EXPECT_FALSE(file.Decode(damaged, target)) << at;
    }
    emucard::SecureBytes truncated(good.begin(), good.end() - 10);
    EXPECT_FALSE(file.Decode(truncated, target));

    std::ofstream(path, std::ios::binary) << "not a state file";
    emucard::CardState untouched;
    // A marker value shows whether a failed Load has written to the caller's state.
    untouched.serial[0] = 0x5A;
    EXPECT_EQ(file.Load(path, untouched), StateFileResult::Damaged);
    EXPECT_EQ(untouched.serial[0], 0x5A);
    EXPECT_EQ(file.Load(dir + "/missing", untouched), StateFileResult::NotFound);
}

}  // namespace
