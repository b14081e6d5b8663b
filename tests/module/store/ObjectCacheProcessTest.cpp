// Two processes with one emulated personalised token: objects created,
// changed and destroyed through the slot in one appear, change and go in
// the other under the same handles, read from the shared copies rather than
// the token; a failed write or a pulled token leaves the store as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BuildSettings.h"
#include "TestTokenSettings.h"
#include "store/StoreIndex.h"
#include "support/SpawnedProcess.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;
using namespace store_index;

constexpr const char *kLocation = "6a";

std::string RuntimeFile(const std::string &name)
{
    // An empty variable counts as unset, so \"cert.der\" becomes /tmp/cert.der in both cases.
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

// A self-signed RSA certificate in DER, made with openssl.
std::string MakeCertificate()
{
    // The path of the DER file is returned, not its bytes, because the peer process gets the
    // certificate by file name. An empty string reports that openssl failed.
    const std::string key = RuntimeFile("cert-key.pem"), der = RuntimeFile("cert.der");
    if (RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-subj",
                    "/CN=object cache test", "-days", "1", "-outform", "DER", "-out", der}) != 0)
        return {};
    return der;
}

// The two peers are separate processes that take text commands and answer with words. The test
// process does not share the module's state; it drives both peers, looks at the card through the
// emulator, and compares what each side reports.
class ObjectCacheProcessTest : public ::testing::Test {
protected:
    void StartModule(PeerProcess &peer)
    {
        // The process must be running before it can take a command, and p11-init has to answer 0
        // before the store and object commands are used.
        ASSERT_TRUE(peer.Start());
        ASSERT_EQ(peer.CallOk("p11-init"), Words{"0"});
    }
    // Both processes have the token attached with its store read.
    void WaitReady()
    {
        ASSERT_EQ(CallOkUntil(a_, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
        ASSERT_EQ(CallOkUntil(b_, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
    }
    // Both processes have seen the token go.
    void WaitGone()
    {
        // Both peers have to notice the removal before another card is plugged at the same
        // location; otherwise WaitReady could be satisfied by the old attachment. 200 rounds of 50
        // ms allow each peer about ten seconds.
        for (PeerProcess *peer : {&a_, &b_}) {
            bool gone = false;
            for (int i = 0; i < 200 && !gone; ++i) {
                Words answer = peer->CallOk("store-use 1");
                // An empty answer counts as not yet gone, so a command that returned nothing
                // cannot pass for a removal.
                gone = !answer.empty() && answer[0] == "0";
                if (!gone)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(gone);
        }
    }
    // A fresh copy of the pristine card, plugged.
    void PlugCopy(const std::string &pristine, const std::string &copy)
    {
        // Working on a copy keeps the pristine state for the next plug, and overwriting removes
        // what an earlier run left behind.
        std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_FALSE(emulator_.Plug("k7", kLocation, copy).empty());
    }
    std::string Pristine()
    {
        const std::string file = RuntimeFile("pristine.state");
        // The order is plug, save, unplug, and the first failure ends the chain with an empty
        // result. On success the location is free again, so a copy can be plugged there.
        if (emulator_.PlugPersonalised(kLocation).empty() || !emulator_.Save(kLocation, file) ||
            !emulator_.Unplug(kLocation))
            return {};
        return file;
    }
    // The extended events of the slot from now on, until one with that code
    // and parameter arrives (at most 10 s).
    bool SeesEvent(PeerProcess &peer, const std::string &code, const std::string &parameter)
    {
        for (int i = 0; i < 200; ++i) {
            Words event = peer.CallOk("slot-wait-ex nb");
            // An event has four words: the result first, then at positions 2 and 3 the code and
            // the parameter compared here.
            if (event.size() == 4 && event[0] == "0" && event[2] == code && event[3] == parameter)
                return true;
            // A pause is made only when no event was waiting. An event that does not match is
            // dropped and the next one fetched at once, though it still uses up one of the 200
            // rounds.
            if (event.empty() || event[0] != "0")
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Whether every directory entry in use points at bytes the card holds as
    // a record of that entry's length.
    bool EntriesPointAtRecords(const std::vector<uint8_t> &index, const std::vector<uint8_t> &data)
    {
        // A shorter index would let ReadEntry run past the end of the vector.
        if (index.size() < kIndexSize)
            return false;
        // Only zone 1, the public one, is checked, so the data passed in must be the public data
        // file.
        for (size_t i = 0; i < DirEntries(1); ++i) {
            DirEntry e = ReadEntry(index.data() + DirOffset(1), i);
            if (e.length == 0)
                continue;
            // The bounds have to be checked before the iterators are formed, since an iterator
            // past the end of the vector is already invalid.
            if (static_cast<size_t>(e.offset) + e.length > data.size())
                return false;
            const auto begin = data.begin() + e.offset;
            // Nothing but zeros means that the record the entry promises was not written.
            if (std::all_of(begin, begin + e.length, [](uint8_t b) { return b == 0; }))
                return false;
        }
        return true;
    }

    // Declared before the peers and so destroyed after them: the emulator outlives both processes
    // that use its token.
    TokenEmulator emulator_;
    PeerProcess a_, b_;
};

TEST_F(ObjectCacheProcessTest, ObjectsOfOneProcessReachTheOtherUnderTheSameHandles)
{
    const std::string cert = MakeCertificate();
    ASSERT_FALSE(cert.empty());
    ASSERT_FALSE(emulator_.PlugPersonalised(kLocation).empty());
    StartModule(a_);
    StartModule(b_);
    WaitReady();
    b_.CallOk("slot-wait-ex nb"); // B collects the extended events from now on

    // The answer is the result code followed by the handle of the new object.
    Words data = a_.CallOk("obj-create 1 hello");
    ASSERT_EQ(data.size(), 2u);
    ASSERT_EQ(data[0], "0");
    Words certificate = a_.CallOk("obj-create-cert 1 " + cert + " 0102");
    ASSERT_EQ(certificate.size(), 2u);
    ASSERT_EQ(certificate[0], "0");
    const Words listed = a_.CallOk("obj-list 1");
    // The data object, the certificate, and the container that lists it.
    ASSERT_EQ(listed.size(), 4u);
    // A listed object reads handle:class:number. Class 0 is data and 1 a certificate, and the last
    // number is 0 for the data object but not for a certificate that has a container.
    EXPECT_NE(std::find(listed.begin(), listed.end(), data[1] + ":0:0"), listed.end());
    const auto certEntry = std::find_if(listed.begin(), listed.end(),
                                        [&](const std::string &w) { return w.rfind(certificate[1] + ":1:", 0) == 0; });
    ASSERT_NE(certEntry, listed.end());
    EXPECT_NE(certEntry->substr(certEntry->rfind(':') + 1), "0");

    // Cleared just before B lists, so that reads made while attaching are not blamed on the
    // listing.
    ASSERT_TRUE(emulator_.ClearLog(kLocation));
    EXPECT_EQ(b_.CallOk("obj-list 1"), listed);
    EXPECT_EQ(emulator_.LogOf(kLocation, "B0"), Words{}); // from the shared copies

    EXPECT_EQ(a_.CallOk("obj-destroy 1 " + data[1]), Words{"0"});
    // The expected list is the old one less a single entry, so the comparison also checks that the
    // other handles and their order did not change.
    Words after = listed;
    after.erase(std::find(after.begin(), after.end(), data[1] + ":0:0"));
    EXPECT_EQ(b_.CallOk("obj-list 1"), after);
    EXPECT_TRUE(SeesEvent(b_, "4", data[1]));

    // A private object stays out of a process that is not logged in.
    ASSERT_EQ(a_.CallOk("store-login"), Words{"0"});
    Words secret = a_.CallOk("obj-create 1 secret private");
    ASSERT_EQ(secret, (Words{"0", "32769"}));
    // The login in A does not carry over to B, whose listing stays the same until it logs in
    // itself.
    EXPECT_EQ(b_.CallOk("obj-list 1"), after);
    ASSERT_EQ(b_.CallOk("store-login"), Words{"0"});
    Words withSecret = after;
    // 32769 is 0x8001, the first private handle, and it is listed after the public ones.
    withSecret.push_back("32769:0:0");
    EXPECT_EQ(b_.CallOk("obj-list 1"), withSecret);
}

// What the card is asked: the attachment selects the index file once, and a
// token object costs its record and the directory, nothing more.
TEST_F(ObjectCacheProcessTest, AttachSelectsTheIndexOnceAndATokenObjectWritesOnlyItsRecordAndTheDirectory)
{
    ASSERT_FALSE(emulator_.PlugPersonalised(kLocation).empty());
    StartModule(a_);
    ASSERT_EQ(CallOkUntil(a_, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
    Words indexSelects;
    // A4 is the SELECT instruction, and the data of such a command names the file, so counting
    // A001 counts the selections of the index.
    for (const std::string &line : emulator_.LogOf(kLocation, "A4"))
        if (line.find("data=A001") != std::string::npos)
            indexSelects.push_back(line);
    EXPECT_EQ(indexSelects.size(), 1u);

    ASSERT_EQ(a_.CallOk("obj-token 1").at(0), "0");
    // The commands of the attachment and of the query above are dropped, so the log holds the
    // creation alone.
    ASSERT_TRUE(emulator_.ClearLog(kLocation));
    const Words data = a_.CallOk("obj-create 1 hello");
    ASSERT_EQ(data.size(), 2u);
    ASSERT_EQ(data[0], "0");
    // CLA and INS of each command, and the file a SELECT names.
    Words commands;
    for (const std::string &line : emulator_.Log(kLocation)) {
        const size_t file = line.find("data=");
        // The first five characters are CLA and INS, and the five skipped after the match are the
        // text data= itself. A SELECT of the public data file thus becomes \"00 A4 A002\", while a
        // write keeps just \"80 D6\".
        commands.push_back(line.substr(0, 5) + (line.compare(3, 2, "A4") == 0 && file != std::string::npos
                                                    ? " " + line.substr(file + 5, 4)
                                                    : ""));
    }
    // Two pairs of select and write: the record into its data file first, then the directory in
    // the index.
    EXPECT_EQ(commands, (Words{"00 A4 A002", "80 D6", "00 A4 A001", "80 D6"}));
}

TEST_F(ObjectCacheProcessTest, AFailedCommitLeavesTheCardAsIfTheCallNeverHappened)
{
    const std::string pristine = Pristine();
    ASSERT_FALSE(pristine.empty());
    StartModule(a_);
    StartModule(b_);

    // What the card holds after the second creation alone.
    PlugCopy(pristine, RuntimeFile("alone.state"));
    WaitReady();
    ASSERT_EQ(a_.CallOk("obj-create 1 second"), (Words{"0", "1"}));
    // These bytes are the reference for the second half of the test, where the same object is
    // created after a failed one.
    const std::vector<uint8_t> index = emulator_.FileBytes(kLocation, "A001");
    const std::vector<uint8_t> data = emulator_.FileBytes(kLocation, "A002");
    ASSERT_TRUE(emulator_.Unplug(kLocation));
    WaitGone();

    // The second card starts from the same pristine state, so any difference in the files can only
    // come from the failed creation.
    PlugCopy(pristine, RuntimeFile("failed.state"));
    WaitReady();
    // The first D6, the write of the record, is answered with the error status 6581, so the commit
    // breaks before the index is written.
    ASSERT_TRUE(emulator_.FailNth(kLocation, "D6", 1, "6581"));
    Words failed = a_.CallOk("obj-create 1 first");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[0], "0");
    // Getting handle 1 again shows that the failed call left no handle in use.
    EXPECT_EQ(a_.CallOk("obj-create 1 second"), (Words{"0", "1"}));
    EXPECT_EQ(emulator_.FileBytes(kLocation, "A001"), index);
    EXPECT_EQ(emulator_.FileBytes(kLocation, "A002"), data);
    EXPECT_EQ(a_.CallOk("store-list"), (Words{"0", "1=second"}));
    // B must not have picked up the failed object from the shared copies either.
    EXPECT_EQ(b_.CallOk("store-list"), (Words{"0", "1=second"}));
}

TEST_F(ObjectCacheProcessTest, ATokenPulledMidCommitKeepsTheObjectsItHad)
{
    const std::string pristine = Pristine();
    ASSERT_FALSE(pristine.empty());
    StartModule(a_);
    StartModule(b_);
    const std::string state = RuntimeFile("pulled.state");
    PlugCopy(pristine, state);
    WaitReady();
    // This object has to be complete on the card before the cut, as it is the one expected to
    // survive.
    ASSERT_EQ(a_.CallOk("obj-create 1 kept"), (Words{"0", "1"}));

    // The record is written, the index is not.
    ASSERT_TRUE(emulator_.RemoveAt(kLocation, "D6", 2));
    // A creation writes twice with D6, so removing the token at the second write separates the
    // record from its directory entry.
    Words cut = a_.CallOk("obj-create 1 lost");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_NE(cut[0], "0");
    WaitGone();

    // The same state file is plugged again without a fresh copy, so the peers read the card as the
    // cut left it.
    ASSERT_FALSE(emulator_.Plug("k7", kLocation, state).empty());
    WaitReady();
    EXPECT_EQ(a_.CallOk("store-list"), (Words{"0", "1=kept"}));
    EXPECT_EQ(b_.CallOk("store-list"), (Words{"0", "1=kept"}));
    // The listings come from the module, so the raw files are checked as well: the lost record may
    // have left bytes in the data file, but no entry may point at bytes that were never written.
    EXPECT_TRUE(EntriesPointAtRecords(emulator_.FileBytes(kLocation, "A001"), emulator_.FileBytes(kLocation, "A002")));
}

TEST_F(ObjectCacheProcessTest, ZoneSizesThatNoSharedAreaHoldsReachNothingOnTheCard)
{
    ASSERT_FALSE(emulator_.PlugPersonalised(kLocation).empty());
    StartModule(a_);
    ASSERT_EQ(CallOkUntil(a_, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
    // The file tree and the index are recorded before the first attempt, for comparison after each
    // refusal.
    const std::string tree = emulator_.Files(kLocation);
    const std::vector<uint8_t> index = emulator_.FileBytes(kLocation, "A001");
    // The two sizes are those of the public and the private zone. The last two cases stand on
    // either side of the limit: 32507 + 32507 = 65014 is refused and 32507 + 32506 = 65013 is
    // accepted. A public zone of 0 is refused as well.
    struct Case {
        const char *sizes;
        const char *expected;
    } cases[] = {
        {"0 8192", "2"}, {"65536 1", "2"}, {"40000 30000", "2"}, {"32507 32507", "2"}, {"32507 32506", "0"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(emulator_.ClearLog(kLocation));
        EXPECT_EQ(a_.CallOk(std::string("obj-create-store 1 ") + c.sizes), Words{c.expected}) << c.sizes;
        // The accepted case has to be the last one, because it rewrites the index that the refused
        // cases are compared with.
        if (std::string(c.expected) != "0") {
            // An empty log means that the sizes were turned down before a single command went to
            // the card.
            EXPECT_EQ(emulator_.Log(kLocation), Words{}) << c.sizes;
            EXPECT_EQ(emulator_.Files(kLocation), tree) << c.sizes;
            EXPECT_EQ(emulator_.FileBytes(kLocation, "A001"), index) << c.sizes;
        }
    }
    const std::vector<uint8_t> created = emulator_.FileBytes(kLocation, "A001");
    ASSERT_GE(created.size(), kIndexSize);
    EXPECT_EQ(Le32(created.data() + kPublicSize), 32507u);
    EXPECT_EQ(Le32(created.data() + kPrivateSize), 32506u);
}

TEST_F(ObjectCacheProcessTest, ReinitialisationEmptiesTheStoreForEveryProcessAndInstallsTheInitialPin)
{
    ASSERT_FALSE(emulator_.PlugPersonalised(kLocation).empty());
    StartModule(a_);
    StartModule(b_);
    WaitReady();
    ASSERT_EQ(a_.CallOk("obj-create 1 old"), (Words{"0", "1"}));
    ASSERT_EQ(b_.CallOk("store-list"), (Words{"0", "1=old"}));
    // The answer holds the remaining tries, the SO's first and the user's second, as the check
    // after the wrong PIN shows.
    const Words tries = a_.CallOk("obj-tries 1");
    ASSERT_EQ(tries.size(), 2u);
    const std::vector<uint8_t> index = emulator_.FileBytes(kLocation, "A001");

    // A wrong SO PIN costs one try and nothing else.
    Words wrong = a_.CallOk("obj-reinit 1 00000000 new");
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_NE(wrong[0], "0");
    // Only the SO's count drops by one; the user's must stay as it was.
    EXPECT_EQ(a_.CallOk("obj-tries 1"), (Words{std::to_string(std::stoi(tries[0]) - 1), tries[1]}));
    EXPECT_EQ(emulator_.FileBytes(kLocation, "A001"), index);
    EXPECT_EQ(b_.CallOk("store-list"), (Words{"0", "1=old"}));
    ASSERT_EQ(a_.CallOk("obj-verify 1 so " VARNEX_TEST_SO_PIN), Words{"0"}); // tries back

    // The label has 26 + 10 + 4 = 40 characters, so the 32 that fit end with \"Z012345\".
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    ASSERT_EQ(a_.CallOk("obj-reinit 1 " VARNEX_TEST_SO_PIN " " + forty), Words{"0"});
    EXPECT_EQ(b_.CallOk("store-list"), Words{"0"}); // the other process sees the raised counters
    // 8040d is the stored flag 0x00080000 with 0x40D added when the information is read: random
    // generator 1, login required 4, user PIN set 8 and token initialised 0x400.
    EXPECT_EQ(b_.CallOk("obj-token 1"), (Words{"0", "8040d", forty.substr(0, 32)}));
    const std::vector<uint8_t> fresh = emulator_.FileBytes(kLocation, "A001");
    ASSERT_GE(fresh.size(), kIndexSize);
    // The header itself holds only the stored flag, without the bits added on reading.
    EXPECT_EQ(Le32(fresh.data() + kFlags), 0x00080000u);
    // The public and private directories must both be all zeros, which makes every entry a free
    // one.
    EXPECT_TRUE(std::all_of(fresh.begin() + kPublicDirOffset, fresh.begin() + kIndexSize,
                            [](uint8_t b) { return b == 0; }));
    const uint8_t credential[] = {VARNEX_INITIAL_USER_CREDENTIAL_BYTES};
    // The bytes carry no terminator, so the length has to come from the array.
    const std::string pin(reinterpret_cast<const char *>(credential), sizeof credential);
    EXPECT_EQ(a_.CallOk("obj-verify 1 user " + pin), Words{"0"});

    // A second run with a short label checks that nothing of the long one remains: three letters
    // and 29 fillers make 32. The answer shows the padding as underscores, which keeps the label a
    // single word.
    ASSERT_EQ(a_.CallOk("obj-reinit 1 " VARNEX_TEST_SO_PIN " new"), Words{"0"});
    EXPECT_EQ(b_.CallOk("obj-token 1"), (Words{"0", "8040d", "new" + std::string(29, '_')}));
}

} // namespace
