// Four processes create, update and destroy objects in one emulated token's
// store round after round, while a fifth is killed at random points and the
// token is pulled once in the middle of a commit. Afterwards the token holds
// exactly what the calls reported: every object whose call succeeded with
// its last value, none whose call failed, and an index that reads back
// clean. Only a call that was cut off by the kill or the pull may have gone
// either way, and then wholly.
//
// VARNEX_STRESS_ROUNDS and VARNEX_STRESS_SEED lengthen or vary the run;
// what is checked does not depend on where the kills land.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/varnex_pkcs11.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"

namespace {

using Words = std::vector<std::string>;

constexpr int kWorkers = 4;
constexpr const char *kLocation = "5e";
constexpr const char *kDevice = "0000005e";
// Transfers into the next commit after which the token is pulled: past the
// first record bytes, before the index is written.
constexpr const char *kPullAfter = "6";

int Setting(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// What may be on the token for each object key: its possible values, where
// "" stands for no object.
class Expectation {
public:
    void Created(const std::string &key, const std::string &value, bool ok) { allowed_[key] = {ok ? value : ""}; }
    void CreateCutOff(const std::string &key, const std::string &value) { allowed_[key] = {"", value}; }
    void Changed(const std::string &key, const std::string &value) { allowed_[key] = {value}; }
    void ChangeCutOff(const std::string &key, const std::string &value) { allowed_[key].insert(value); }
    bool MayBeAbsent(const std::string &key) const { return allowed_.at(key).count("") != 0; }

    // Differences between a listing "HANDLE=KEY:VERSION ..." and what may be.
    std::vector<std::string> Check(const Words &listing) const
    {
        std::vector<std::string> faults;
        std::map<std::string, std::string> found;
        for (const std::string &entry : listing) {
            const std::string value = entry.substr(entry.find('=') + 1);
            const std::string key = value.substr(0, value.find(':'));
            if (!found.emplace(key, value).second)
                faults.push_back("twice: " + key);
        }
        for (const auto &[key, values] : allowed_) {
            auto it = found.find(key);
            const std::string value = it == found.end() ? "" : it->second;
            if (!values.count(value))
                faults.push_back(key + " is '" + value + "', may be " + Join(values));
        }
        for (const auto &[key, value] : found) {
            if (!allowed_.count(key))
                faults.push_back("never made: " + value);
        }
        return faults;
    }

private:
    static std::string Join(const std::set<std::string> &values)
    {
        std::string out;
        for (const std::string &v : values)
            out += (out.empty() ? "'" : ", '") + v + "'";
        return out;
    }

    std::map<std::string, std::set<std::string>> allowed_;
};

// One worker's objects, oldest first, with their last version.
struct Worker {
    PeerProcess peer;
    int id = 0;
    int made = 0;
    std::deque<std::pair<std::string, int>> objects;
    std::string pending; // the key of the posted call
};

std::string Value(const std::string &key, int version) { return key + ":" + std::to_string(version); }

bool IsOk(const std::string &answer) { return answer.rfind("ok 0", 0) == 0 && (answer.size() == 4 || answer[4] == ' '); }

class StoreStressProcessTest : public ::testing::Test {
protected:
    Words ReadyWhen(PeerProcess &peer) { return CallOkUntil(peer, "store-use 1", {"1", "1"}); }
    // Whether the peer's slot shows a token, once it shows what is expected
    // (given up after 60 s, as CallOkUntil).
    bool PresentWhen(PeerProcess &peer, bool present)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            Words answer = peer.CallOk("store-use 1");
            if (!answer.empty() && (answer[0] == "1") == present)
                return present;
            if (std::chrono::steady_clock::now() > deadline)
                return !present;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void StartModule(PeerProcess &peer)
    {
        ASSERT_TRUE(peer.Start());
        ASSERT_EQ(peer.CallOk("p11-init"), Words{"0"});
    }

    bool TokenPlugged()
    {
        std::string out;
        return emulator_.Run({"list"}, &out) == 0 && out.find(kDevice) != std::string::npos;
    }

    // Each worker posts one call made by makeCall (or none), then all answers
    // are taken; record gets each answer.
    template <typename Make, typename Record>
    void Round(Make makeCall, Record record)
    {
        std::vector<bool> posted(kWorkers);
        for (int w = 0; w < kWorkers; ++w) {
            std::string call = makeCall(workers_[w]);
            posted[w] = !call.empty() && workers_[w].peer.Post(call);
        }
        for (int w = 0; w < kWorkers; ++w) {
            if (!posted[w])
                continue;
            const std::string answer = workers_[w].peer.Answer(30000);
            ++(IsOk(answer) ? succeeded_ : failed_);
            record(workers_[w], answer);
        }
    }

    std::string CreateCall(Worker &w)
    {
        w.pending = "w" + std::to_string(w.id) + "n" + std::to_string(w.made++);
        return "store-create " + Value(w.pending, 0);
    }
    void CreateAnswered(Worker &w, const std::string &answer, bool cutOff)
    {
        if (cutOff && !IsOk(answer))
            expected_.CreateCutOff(w.pending, Value(w.pending, 0));
        else
            expected_.Created(w.pending, Value(w.pending, 0), IsOk(answer));
        if (!expected_.MayBeAbsent(w.pending) || cutOff)
            w.objects.emplace_back(w.pending, 0);
    }

    std::string UpdateCall(Worker &w)
    {
        if (w.objects.empty())
            return {};
        auto &[key, version] = w.objects.front();
        return "store-update " + key + ": " + Value(key, version + 1);
    }
    // A key the worker's process cannot find is not on the token: a create
    // that was cut off and did not land.
    bool Vanished(Worker &w, const std::string &answer)
    {
        if (answer != "ok " + std::to_string(CKR_OBJECT_HANDLE_INVALID))
            return false;
        expected_.Changed(w.objects.front().first, "");
        w.objects.pop_front();
        return true;
    }
    void UpdateAnswered(Worker &w, const std::string &answer)
    {
        if (Vanished(w, answer))
            return;
        auto &[key, version] = w.objects.front();
        if (IsOk(answer))
            expected_.Changed(key, Value(key, ++version));
    }

    std::string RemoveCall(Worker &w)
    {
        return w.objects.size() < 2 ? std::string() : "store-remove " + w.objects.front().first + ":";
    }
    void RemoveAnswered(Worker &w, const std::string &answer)
    {
        if (!Vanished(w, answer) && IsOk(answer)) {
            expected_.Changed(w.objects.front().first, "");
            w.objects.pop_front();
        }
    }

    void WorkRound()
    {
        Round([this](Worker &w) { return CreateCall(w); },
              [this](Worker &w, const std::string &a) { CreateAnswered(w, a, false); });
        Round([this](Worker &w) { return UpdateCall(w); },
              [this](Worker &w, const std::string &a) { UpdateAnswered(w, a); });
        Round([this](Worker &w) { return RemoveCall(w); },
              [this](Worker &w, const std::string &a) { RemoveAnswered(w, a); });
    }

    // A fifth process creates an object and is killed: in even rounds at a
    // random point while the workers run, in odd ones while its commit waits
    // for the token's first answer, after it has taken room in the shared
    // copies. Its call may or may not have finished.
    void VictimRound(int round, std::mt19937 &random)
    {
        PeerProcess victim;
        ASSERT_NO_FATAL_FAILURE(StartModule(victim));
        ASSERT_EQ(ReadyWhen(victim), (Words{"1", "1"}));
        const std::string key = "k" + std::to_string(round);
        auto kill = [&] {
            const std::string answer = victim.Answer(1);
            victim.Kill();
            victim.Wait();
            if (answer.empty())
                expected_.CreateCutOff(key, Value(key, 0));
            else
                expected_.Created(key, Value(key, 0), IsOk(answer));
        };
        if (round % 2) {
            ASSERT_EQ(emulator_.Run({"fault", kDevice, "delay", "5000"}), 0);
            ASSERT_TRUE(victim.Post("store-create " + Value(key, 0)));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill();
            ASSERT_EQ(emulator_.Run({"fault", kDevice, "clear"}), 0);
            WorkRound();
            return;
        }
        ASSERT_TRUE(victim.Post("store-create " + Value(key, 0)));
        const auto pause = std::chrono::milliseconds(random() % 30);
        Round([this](Worker &w) { return CreateCall(w); },
              [this, &kill, pause, started = std::chrono::steady_clock::now()](Worker &w, const std::string &a) {
                  CreateAnswered(w, a, false);
                  if (w.id == 0) {
                      std::this_thread::sleep_until(started + pause);
                      kill();
                  }
              });
        Round([this](Worker &w) { return UpdateCall(w); },
              [this](Worker &w, const std::string &a) { UpdateAnswered(w, a); });
        Round([this](Worker &w) { return RemoveCall(w); },
              [this](Worker &w, const std::string &a) { RemoveAnswered(w, a); });
    }

    // The token goes in the middle of one worker's commit, with nothing else
    // running, so that only that call is cut off. While it is out every call
    // fails and changes nothing; then it comes back with what it holds.
    void PullRound()
    {
        ASSERT_EQ(emulator_.Run({"fault", kDevice, "remove-mid-transfer", kPullAfter}), 0);
        Worker &w = workers_[0];
        for (int tries = 0; tries < 10 && TokenPlugged(); ++tries) {
            ASSERT_TRUE(w.peer.Post(CreateCall(w)));
            CreateAnswered(w, w.peer.Answer(30000), true);
        }
        ASSERT_FALSE(TokenPlugged());
        for (Worker &each : workers_)
            ASSERT_FALSE(PresentWhen(each.peer, false));
        WorkRound();
        ASSERT_FALSE(emulator_.Plug("k7", kLocation).empty());
        for (Worker &each : workers_)
            ASSERT_EQ(ReadyWhen(each.peer), (Words{"1", "1"}));
    }

    TokenEmulator emulator_;
    Worker workers_[kWorkers];
    Expectation expected_;
    int succeeded_ = 0;
    int failed_ = 0;
};

TEST_F(StoreStressProcessTest, TokenHoldsExactlyWhatTheCallsReported)
{
    const int rounds = std::max(Setting("VARNEX_STRESS_ROUNDS", 6), 2);
    const unsigned seed = static_cast<unsigned>(Setting("VARNEX_STRESS_SEED", 20261219));
    SCOPED_TRACE("VARNEX_STRESS_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    // A token with an empty store, which every worker attaches; the first
    // worker watches the bus.
    ASSERT_FALSE(emulator_.Plug("k7", kLocation).empty());
    for (int w = 0; w < kWorkers; ++w) {
        workers_[w].id = w;
        ASSERT_NO_FATAL_FAILURE(StartModule(workers_[w].peer));
        ASSERT_EQ(CallOkUntil(workers_[w].peer, "store-use 1", {"1", "0"}), (Words{"1", "0"}));
    }
    ASSERT_EQ(workers_[0].peer.CallOk("store-format"), Words{"0"});
    ASSERT_TRUE(emulator_.Unplug(kDevice));
    for (Worker &w : workers_)
        ASSERT_FALSE(PresentWhen(w.peer, false));
    ASSERT_FALSE(emulator_.Plug("k7", kLocation).empty());
    for (Worker &w : workers_)
        ASSERT_EQ(ReadyWhen(w.peer), (Words{"1", "1"}));

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == rounds / 2) {
            ASSERT_NO_FATAL_FAILURE(PullRound());
        }
        ASSERT_NO_FATAL_FAILURE(VictimRound(round, random));
    }

    // Pulled and plugged again, the token is read afresh by the watcher: the
    // listing shows what the token holds, and every process agrees on it.
    ASSERT_TRUE(emulator_.Unplug(kDevice));
    for (Worker &w : workers_)
        ASSERT_FALSE(PresentWhen(w.peer, false));
    ASSERT_FALSE(emulator_.Plug("k7", kLocation).empty());
    PeerProcess reader;
    ASSERT_NO_FATAL_FAILURE(StartModule(reader));
    ASSERT_EQ(ReadyWhen(reader), (Words{"1", "1"}));
    Words listing = reader.CallOk("store-list");
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing[0], "0");
    listing.erase(listing.begin());
    for (const std::string &fault : expected_.Check(listing))
        ADD_FAILURE() << fault;
    EXPECT_EQ(reader.CallOk("store-index"), (Words{"valid", std::to_string(listing.size())}));
    // The run did work, and failed some of it, before checking the outcome.
    std::printf("%d calls succeeded, %d failed; %zu objects on the token\n", succeeded_, failed_, listing.size());
    EXPECT_GT(succeeded_, kWorkers * rounds);
    EXPECT_GT(failed_, 0);
    for (Worker &w : workers_) {
        ASSERT_EQ(ReadyWhen(w.peer), (Words{"1", "1"}));
        Words seen = w.peer.CallOk("store-list");
        ASSERT_FALSE(seen.empty());
        seen.erase(seen.begin());
        EXPECT_EQ(seen, listing) << "worker " << w.id;
    }
}

} // namespace
