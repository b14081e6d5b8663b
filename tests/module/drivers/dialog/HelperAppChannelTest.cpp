// The helper-application PIN channel against a scripted prompt helper and a
// fake slot: PINs arrive encrypted through owner-only pipes of the runtime
// directory, wrong ones bring the helper back with the tries, and anything
// planted at a pipe's path is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "drivers/dialog/HelperAppChannel.h"
#include "drivers/dialog/HelperPinTarget.h"
#include "module/drivers/dialog/FakePinHelper.h"
#include "support/HelperPinMessage.h"

namespace {

// The slot FakeTarget answers for, and the 1 in the start lines expected of PIN entry and PIN
// change.
constexpr uint64_t kSlot = 1;

using Lines = std::vector<std::string>;

std::string Text(const SecureBuffer &buffer) { return std::string(buffer.begin(), buffer.end()); }

// A slot whose logins answer from a list, recording what they were given.
class FakeTarget : public IHelperPinTarget {
public:
    bool HasSlot(uint64_t slotId) override { return slotFound && slotId == kSlot; }
    // Answers are used up in order, one per login, and once the list is empty a login succeeds. A
    // test therefore lists just the failures that come before the right PIN.
    LoginAttempt LoginUser(uint64_t, const SecureBuffer &pin) override
    {
        pins.push_back(Text(pin));
        LoginAttempt attempt;
        attempt.slotFound = slotFound;
        if (!answers.empty()) {
            // The queued answer replaces the whole attempt, its slotFound included.
            attempt = answers.front();
            answers.pop_front();
        } else {
            attempt.rv = CKR_OK;
            attempt.tokenPresent = true;
        }
        return attempt;
    }
    // A fixed number set by the test; anything but zero makes ChangePin stop with
    // CKR_SESSION_EXISTS.
    CK_ULONG CountSessions(uint64_t) override { return sessions; }
    // Keeps both PINs as one line, "old -> new", so a test can see which old PIN the channel
    // supplied. The call is recorded even when changeResult is an error.
    CK_RV ChangeUserPin(uint64_t, const SecureBuffer &oldPin, const SecureBuffer &newPin) override
    {
        changes.push_back(Text(oldPin) + " -> " + Text(newPin));
        return changeResult;
    }

    bool slotFound = true;
    std::deque<LoginAttempt> answers;
    CK_ULONG sessions = 0;
    CK_RV changeResult = CKR_OK;
    Lines pins;
    Lines changes;
};

// A negative number of tries means the count is unknown: triesKnown is false and the count itself
// is 0. That differs from passing 0, where the zero is a real count;
// LoginResultsBecomeHelperStatuses expects status 6 for the first and 0 for the second.
IHelperPinTarget::LoginAttempt Answer(CK_RV rv, int tries = -1, bool tokenPresent = true)
{
    IHelperPinTarget::LoginAttempt attempt;
    attempt.slotFound = true;
    attempt.rv = rv;
    attempt.tokenPresent = tokenPresent;
    attempt.triesKnown = tries >= 0;
    attempt.userTriesLeft = static_cast<uint8_t>(tries < 0 ? 0 : tries);
    return attempt;
}

class HelperAppChannelTest : public ::testing::Test {
protected:
    void Script(const Lines &lines) { helper_.Script(lines); }
    HelperChannelSettings Settings(std::chrono::milliseconds timeout = std::chrono::hours(1))
    {
        return helper_.Settings(timeout);
    }
    Lines Log(size_t count = 0) { return helper_.Log(count); }

    FakePinHelper helper_;
    // Initialised from helper_, so it has to stay declared after it: members are built in the
    // order of their declaration.
    const std::string dir_ = helper_.Dir();
    FakeTarget target_;
};

TEST_F(HelperAppChannelTest, DecryptsOneOrTwoBlocksAndBoundsTheText)
{
    HelperAppChannel channel(kSlot, Settings(), &target_);
    struct Row {
        std::vector<uint8_t> plain;
        size_t sent; // bytes of the ciphertext that make the message
        std::string text;
    } rows[] = {
        {{'1', '2', '3', '4', '5', '6', 0, 0}, 8, "123456"},
        {{'1', '2', '3', '4', '5', '6', '7', '8', 0, 0, 0, 0, 0, 0, 0, 0}, 16, "12345678"},
        // No terminator in the 16 bytes: the text stops after them.
        {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}, 16, "abcdefghijklmnop"},
        // Only the first 16 bytes of a long message count.
        {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u',
          'v', 'w', 'x'},
         24, "abcdefghijklmnop"},
    };
    for (const Row &row : rows) {
        // The whole plain text is encrypted, and row.sent then tells DecryptPin how many of the
        // bytes belong to the message.
        std::vector<uint8_t> message = EncryptHelperBlocks(row.plain);
        uint8_t plain[HelperAppChannel::kPinBufferSize];
        // The fill makes a missing terminator visible: a zero found after the text must have been
        // written by DecryptPin.
        std::memset(plain, 0xAA, sizeof plain);
        channel.DecryptPin(message.data(), row.sent, plain);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(plain)), row.text);
        // The byte at kMaxPinLength is zero even for a short text such as "123456", so the buffer
        // is bounded whatever the message held.
        EXPECT_EQ(plain[HelperAppChannel::kMaxPinLength], 0);
    }
}

TEST_F(HelperAppChannelTest, LoginResultsBecomeHelperStatuses)
{
    // A known count of tries is passed on as the status, and an unknown one becomes 6. A PIN
    // refused for its form becomes 8 or one refused for its length 7, both reported as
    // CKR_PIN_INCORRECT, which lets VerifyPin ask again. A missing token keeps its own code but
    // sets 6, while success and a device error with the token present leave the status alone.
    struct Row {
        IHelperPinTarget::LoginAttempt attempt;
        CK_RV rv;
        uint32_t status; // 99: left as it was
    } rows[] = {
        {Answer(CKR_OK), CKR_OK, 99},
        {Answer(CKR_PIN_INCORRECT, 4), CKR_PIN_INCORRECT, 4},
        {Answer(CKR_PIN_INCORRECT, 0), CKR_PIN_INCORRECT, 0},
        {Answer(CKR_PIN_INCORRECT), CKR_PIN_INCORRECT, 6},
        {Answer(CKR_PIN_INVALID), CKR_PIN_INCORRECT, 8},
        {Answer(CKR_PIN_LEN_RANGE), CKR_PIN_INCORRECT, 7},
        {Answer(CKR_PIN_LOCKED), CKR_PIN_LOCKED, 0},
        {Answer(CKR_DEVICE_REMOVED, -1, false), CKR_DEVICE_REMOVED, 6},
        {Answer(CKR_DEVICE_ERROR), CKR_DEVICE_ERROR, 99},
    };
    for (const Row &row : rows) {
        target_.answers = {row.attempt};
        HelperAppChannel channel(kSlot, Settings(), &target_);
        // No expected helper status is 99, so finding it afterwards shows that LoginWithPin did
        // not write one.
        uint32_t status = 99;
        EXPECT_EQ(channel.LoginWithPin("123456", 6, &status), row.rv) << row.attempt.rv;
        EXPECT_EQ(status, row.status) << row.attempt.rv;
    }
    EXPECT_EQ(target_.pins.back(), "123456");

    // The queued answers are used up by now, and the fallback of LoginUser would report CKR_OK.
    // The error can thus only come from the slot not being found.
    target_.slotFound = false;
    HelperAppChannel channel(kSlot, Settings(), &target_);
    uint32_t status = 99;
    EXPECT_EQ(channel.LoginWithPin("123456", 6, &status), CKR_SLOT_ID_INVALID);
}

TEST_F(HelperAppChannelTest, RightPinLogsInAndIsCopiedOut)
{
    Script({"pin 123456"});
    HelperAppChannel channel(kSlot, Settings(), &target_);
    char pin[HelperAppChannel::kPinBufferSize] = {};
    ASSERT_EQ(channel.VerifyPin(pin), CKR_OK);
    EXPECT_STREQ(pin, "123456");
    EXPECT_EQ(target_.pins, Lines{"123456"});
    // Code 9 is the first request for a PIN, before any login was tried.
    EXPECT_EQ(Log(1), Lines{"start banking-helper 1 9"});
    // The pipe goes once its PIN has logged in.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/T9DM_1"));
}

TEST_F(HelperAppChannelTest, WrongPinsBringTheHelperBackWithTheTries)
{
    // Three starts play one line each. The first shows 9, the second the 5 tries of the first
    // answer, the third 7 for the length error of the second answer. The third login finds no
    // answer queued and succeeds.
    Script({"pin 111111", "pin 2222", "pin 123456"});
    target_.answers = {Answer(CKR_PIN_INCORRECT, 5), Answer(CKR_PIN_LEN_RANGE)};
    HelperAppChannel channel(kSlot, Settings(), &target_);
    char pin[HelperAppChannel::kPinBufferSize] = {};
    ASSERT_EQ(channel.VerifyPin(pin), CKR_OK);
    EXPECT_STREQ(pin, "123456");
    EXPECT_EQ(target_.pins, (Lines{"111111", "2222", "123456"}));
    EXPECT_EQ(Log(3), (Lines{"start banking-helper 1 9", "start banking-helper 1 5", "start banking-helper 1 7"}));
}

TEST_F(HelperAppChannelTest, PinEntryEndsWithoutALogin)
{
    // After a lock the helper is started once more with 0 before VerifyPin returns, so the log has
    // two lines. A wrong PIN with 0 tries left ends as CKR_PIN_LOCKED, just as a login that
    // answers locked outright does.
    struct Row {
        const char *name;
        Lines script;
        std::deque<IHelperPinTarget::LoginAttempt> answers;
        CK_RV rv;
        Lines log;
    } rows[] = {
        {"cancel", {"cancel"}, {}, HelperAppChannel::kCancelled, {"start banking-helper 1 9"}},
        {"helper ends without a word", {"exit"}, {}, HelperAppChannel::kCancelled, {"start banking-helper 1 9"}},
        {"last try", {"pin 111111", "exit"}, {Answer(CKR_PIN_INCORRECT, 0)}, CKR_PIN_LOCKED,
         {"start banking-helper 1 9", "start banking-helper 1 0"}},
        {"locked", {"pin 111111", "exit"}, {Answer(CKR_PIN_LOCKED)}, CKR_PIN_LOCKED,
         {"start banking-helper 1 9", "start banking-helper 1 0"}},
        // A pulled token is told as such, not as a locked PIN.
        {"token gone", {"pin 111111", "exit"}, {Answer(CKR_DEVICE_REMOVED, -1, false)}, CKR_DEVICE_REMOVED,
         {"start banking-helper 1 9", "start banking-helper 1 6"}},
    };
    for (const Row &row : rows) {
        Script(row.script);
        target_.answers = row.answers;
        HelperAppChannel channel(kSlot, Settings(), &target_);
        char pin[HelperAppChannel::kPinBufferSize] = {};
        EXPECT_EQ(channel.VerifyPin(pin), row.rv) << row.name;
        // A PIN that did not log in is not handed to the caller, even where the helper sent one.
        EXPECT_EQ(pin[0], 0) << row.name;
        // Waits for the expected number of lines first, since the helper started last may still be
        // writing.
        EXPECT_EQ(Log(row.log.size()), row.log) << row.name;
    }
}

TEST_F(HelperAppChannelTest, AWaitWithNoMessageEndsAtItsTimeOut)
{
    Script({"hang"});
    // The default time-out of an hour would keep the test waiting, so this channel gets 50 ms.
    // Running out of time gives the same result as a cancel by the user.
    HelperAppChannel channel(kSlot, Settings(std::chrono::milliseconds(50)), &target_);
    char pin[HelperAppChannel::kPinBufferSize] = {};
    EXPECT_EQ(channel.VerifyPin(pin), HelperAppChannel::kCancelled);
    EXPECT_TRUE(target_.pins.empty());
}

TEST_F(HelperAppChannelTest, ChangePinSetsTheNewPinFromTheInitialOne)
{
    Script({"pin 24681357"});
    HelperAppChannel channel(kSlot, Settings(), &target_);
    EXPECT_EQ(channel.ChangePin(), CKR_OK);
    // The old PIN is the configured initial one and does not come from the helper, which sends
    // just the new PIN.
    EXPECT_EQ(target_.changes, Lines{std::string(VARNEX_HELPER_INITIAL_USER_PIN) + " -> 24681357"});
    EXPECT_EQ(Log(1), Lines{"start general-helper 1 10"});

    // The target's own refusal is returned unchanged. The list is cleared so that the first change
    // does not linger in it.
    target_.changes.clear();
    target_.changeResult = CKR_PIN_INCORRECT;
    Script({"pin 24681357"});
    EXPECT_EQ(channel.ChangePin(), CKR_PIN_INCORRECT);
}

TEST_F(HelperAppChannelTest, ChangePinStopsOnCloseAndOnOpenSessions)
{
    Script({"close"});
    HelperAppChannel channel(kSlot, Settings(), &target_);
    EXPECT_EQ(channel.ChangePin(), CKR_CANCEL);

    Script({"pin 24681357"});
    // The open session stops the change after the helper was given a PIN to send, and
    // ChangeUserPin is not reached.
    target_.sessions = 1;
    EXPECT_EQ(channel.ChangePin(), CKR_SESSION_EXISTS);
    EXPECT_TRUE(target_.changes.empty());

    // The session count is still 1 here, so CKR_CANCEL shows that a helper ending without a PIN
    // takes precedence over an open session.
    Script({"exit"});
    EXPECT_EQ(channel.ChangePin(), CKR_CANCEL);
}

TEST_F(HelperAppChannelTest, AnythingButOwnFifoAtAPipePathIsRefused)
{
    // The file a planted link leads to. Its content must still be "kept" at the end of each row,
    // which fails if the channel follows the link and truncates or writes.
    const std::string target = dir_ + "/victim";
    enum class Plant { Symlink, RegularFile, OpenFifo };
    struct Row {
        const char *name;
        Plant plant;
        bool change;
    } rows[] = {
        {"link at the entry pipe", Plant::Symlink, false},
        {"file at the entry pipe", Plant::RegularFile, false},
        {"fifo others may open at the entry pipe", Plant::OpenFifo, false},
        {"link at the change pipe", Plant::Symlink, true},
        {"file at the change pipe", Plant::RegularFile, true},
    };
    for (const Row &row : rows) {
        const std::string pipe = dir_ + (row.change ? "/T9YWB_1" : "/T9DM_1");
        // Clears the path first, because create_symlink and mkfifo fail when something is already
        // there.
        std::filesystem::remove(pipe);
        { std::ofstream(target, std::ios::trunc) << "kept"; }
        switch (row.plant) {
        case Plant::Symlink:
            std::filesystem::create_symlink(target, pipe);
            break;
        case Plant::RegularFile:
            std::ofstream(pipe) << "planted";
            break;
        case Plant::OpenFifo:
            ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
            // The mode given to mkfifo is cut by the umask, so 0666 has to be set separately. The
            // fifo belongs to the right user and is refused for its mode alone.
            ASSERT_EQ(chmod(pipe.c_str(), 0666), 0);
            break;
        }
        // Script also removes the log, so Started() below speaks for this row alone.
        Script({"pin 123456"});
        HelperAppChannel channel(kSlot, Settings(), &target_);
        char pin[HelperAppChannel::kPinBufferSize] = {};
        EXPECT_EQ(row.change ? channel.ChangePin() : channel.VerifyPin(pin), CKR_GENERAL_ERROR) << row.name;
        std::ifstream in(target);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "kept") << row.name;
        EXPECT_FALSE(helper_.Started()) << row.name << ": a helper was started";
        std::filesystem::remove(pipe);
    }
    // The script had a PIN ready in every row, yet none reached a login.
    EXPECT_TRUE(target_.pins.empty());
}

TEST_F(HelperAppChannelTest, NoHelperOrNoSlotEndsAtOnce)
{
    HelperChannelSettings settings = Settings();
    settings.bankingHelper = dir_ + "/not-there";
    HelperAppChannel missing(kSlot, std::move(settings), &target_);
    char pin[HelperAppChannel::kPinBufferSize] = {};
    EXPECT_EQ(missing.VerifyPin(pin), CKR_GENERAL_ERROR);

    // With the slot gone, both entry points must give up before starting a helper, even though the
    // helper paths are valid here.
    target_.slotFound = false;
    HelperAppChannel channel(kSlot, Settings(), &target_);
    EXPECT_EQ(channel.VerifyPin(pin), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(channel.ChangePin(), CKR_SLOT_ID_INVALID);
    EXPECT_FALSE(helper_.Started());
}

TEST_F(HelperAppChannelTest, ScreensStartTheirHelperAndCloseReachesAListener)
{
    // One line for each of the three screens, taken in the order of their starts.
    Script({"listen", "exit", "exit"});
    HelperAppChannel channel(kSlot, Settings(), &target_);
    EXPECT_EQ(channel.CloseHelper(), -1); // nobody listens yet
    EXPECT_EQ(channel.ShowScreen11(), 5u);
    // Waits until the helper listens. Closing earlier would find nobody there and answer -1, as
    // the call before the first start does.
    EXPECT_EQ(Log(2).back(), "listening");
    EXPECT_EQ(channel.CloseHelper(), 0);
    EXPECT_EQ(Log(3).back(), "closed");
    EXPECT_EQ(channel.ShowScreen12(), 0u);
    // The start line of screen 12 must be in the log before screen 13 starts, or the two helpers
    // could write theirs in either order.
    Log(4);
    EXPECT_EQ(channel.ShowScreen13(), 5u);
    EXPECT_EQ(Log(5), (Lines{"start banking-helper 0 11", "listening", "closed", "start general-helper 0 12",
                             "start general-helper 0 13"}));
    EXPECT_EQ(channel.HelperCode(), 13u);
    // Codes 8 and 14 lie outside the screens used here and give -5 and 1. The log stays at five
    // lines, so neither started a helper.
    EXPECT_EQ(channel.StartHelper(8), static_cast<uint32_t>(-5));
    EXPECT_EQ(channel.StartHelper(14), 1u);
    EXPECT_EQ(Log().size(), 5u);
}

} // namespace
