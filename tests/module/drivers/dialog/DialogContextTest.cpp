// The dialog bridge against the scripted stand-in of the framework. The
// thread that opens a window holds the device lock, as a slot's lock does,
// and the fake takes it in every PIN call as a real exchange does: a
// callback that reached the token from the wrong thread would deadlock,
// which the test time-out catches.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/dialog/DialogContext.h"
#include "drivers/dialog/FrmLibrary.h"
#include "support/FakeToken.h"
#include "support/standin/FrmStandIn.h"

namespace {

struct StandInControls {
    FrmStandInSetScriptFn setScript = nullptr;
    FrmStandInReadLogFn readLog = nullptr;
    FrmStandInRunOnGuiFn runOnGui = nullptr;
    FrmStandInResumeFn resume = nullptr;
    FrmStandInCountFn depth = nullptr;
    FrmStandInCountFn opening = nullptr;
};

// One library object serves the whole process. The contexts under test and Controls() must reach
// the same loaded copy, or a script set here would not affect the windows they open.
FrmLibrary &StandInLibrary()
{
    static FrmLibrary library(FRM_STANDIN_PATH);
    return library;
}

const StandInControls &Controls()
{
    // The initialiser runs once, even if a polling thread and the test thread arrive together.
    static StandInControls controls = [] {
        StandInControls c;
        // Functions() has to load the library first, since RTLD_NOLOAD below only finds one that
        // is already in the process.
        if (!StandInLibrary().Functions())
            return c;
        // This yields another handle to the loaded copy instead of loading one. It is not closed,
        // so the pointers stay valid for the rest of the run.
        void *handle = dlopen(FRM_STANDIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        c.setScript = reinterpret_cast<FrmStandInSetScriptFn>(dlsym(handle, "FrmStandInSetScript"));
        c.readLog = reinterpret_cast<FrmStandInReadLogFn>(dlsym(handle, "FrmStandInReadLog"));
        c.runOnGui = reinterpret_cast<FrmStandInRunOnGuiFn>(dlsym(handle, "FrmStandInRunOnGui"));
        c.resume = reinterpret_cast<FrmStandInResumeFn>(dlsym(handle, "FrmStandInResume"));
        c.depth = reinterpret_cast<FrmStandInCountFn>(dlsym(handle, "FrmStandInDepth"));
        c.opening = reinterpret_cast<FrmStandInCountFn>(dlsym(handle, "FrmStandInOpening"));
        return c;
    }();
    return controls;
}

// The first call asks for the size and the second fills the buffer. The size counts a closing
// byte, which pop_back removes so that searches and messages see only the text.
std::string Log()
{
    std::string text(Controls().readLog(nullptr, 0), '\0');
    Controls().readLog(text.data(), text.size());
    text.pop_back();
    return text;
}

// The newline ties the match to the end of a line, so "alert 2 3" is not found in "alert 2 35".
// The start is not tied: a line that merely ends with the text also matches.
bool Has(const std::string &log, const std::string &line)
{
    return log.find(line + "\n") != std::string::npos;
}

void RunOnGui(const std::function<void()> &job)
{
    Controls().runOnGui([](void *arg) { (*static_cast<const std::function<void()> *>(arg))(); },
                        const_cast<std::function<void()> *>(&job));
}

// The return code and the status word are set separately, so a row can pair CKR_PIN_INCORRECT with
// a word that holds no try count, such as 0x6A80.
struct Answer {
    CK_RV rv;
    uint16_t sw;
};

// The first byte is the key state, zero while nothing has happened. The other two are the status
// word, high byte first: {0x08, 0x69, 0x85} reports 0x6985.
struct KeyAnswer {
    CK_RV rv;
    uint8_t bytes[3];
};

// A token whose PIN calls answer from a list and take the device lock;
// its own dialog record is what a banking driver keeps.
class BridgeToken : public fake::FakeToken {
public:
    BridgeToken() : dialog(7, this, &StandInLibrary())
    {
        // The thread check rests on this: PIN calls must contend for the device lock, or a
        // callback on the wrong thread would go through unnoticed.
        useDeviceLock = true;
        KeyPollTiming fast;
        fast.pause = std::chrono::microseconds(200);
        dialog.SetPollTiming(fast);
    }

    CK_RV VerifyPin(bool, CK_USER_TYPE user, const uint8_t *pin, uint64_t length, uint16_t *sw) override
    {
        // The text is built from pointer and length, so a wrong length from the dialog shows up in
        // the recorded PIN.
        return PinCall(user, std::string(reinterpret_cast<const char *>(pin), length), sw);
    }
    CK_RV ChangePin(CK_USER_TYPE user, const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                    uint64_t newLength, uint16_t *sw) override
    {
        // The new PIN is recorded before the answer is known, so after a refused try this holds
        // the refused one until the next call replaces it.
        changedTo.assign(reinterpret_cast<const char *>(newPin), newLength);
        return PinCall(user, std::string(reinterpret_cast<const char *>(oldPin), oldLength), sw);
    }
    CK_RV GetButtonStatus(uint8_t out[3]) override
    {
        std::lock_guard<std::mutex> hold(keyLock);
        ++polls;
        // Until the press window is opening or open, each poll reports "nothing yet" and leaves
        // the queue alone, so the scripted outcome is not spent too early. With a PIN window
        // already up, pressDepth must be 2, because depth 1 is reached before the press window
        // exists.
        if (waitForPressWindow) {
            // Answer nothing until the framework has the press call.
            if (Controls().opening() == 0 && Controls().depth() < pressDepth) {
                out[0] = 0;
                return CKR_OK;
            }
        }
        // An empty queue looks like a key nobody touches: the call succeeds with a zero state, and
        // polling goes on until its own time limit.
        if (keys.empty()) {
            out[0] = out[1] = out[2] = 0;
            return CKR_OK;
        }
        KeyAnswer k = keys.front();
        keys.pop_front();
        std::copy(k.bytes, k.bytes + 3, out);
        return k.rv;
    }

    std::deque<Answer> answers;
    std::vector<std::string> typed;
    std::vector<std::thread::id> pinThreads;
    std::vector<CK_USER_TYPE> users;
    std::string changedTo;
    bool resumeAfterAnswer = false;
    bool askForButton = false; // the PIN call needs the press window
    size_t depthAfterPress = 0;
    CK_RV pressResult = CKR_OK;

    std::mutex keyLock;
    std::deque<KeyAnswer> keys;
    bool waitForPressWindow = true;
    size_t pressDepth = 1;
    int polls = 0;

    // Declared last, so it is destroyed first, while the queue, the lock and the records used by
    // its calls back into the token still exist.
    DialogContext dialog;

private:
    // Both PIN calls end here. The lock is held from the thread record to the answer, including
    // any nested press window. If the lock cannot be taken, nothing is recorded and the status
    // word is left as it was.
    CK_RV PinCall(CK_USER_TYPE user, std::string pin, uint16_t *sw)
    {
        if (BeginTransaction() != CKR_OK)
            return CKR_CANT_LOCK;
        pinThreads.push_back(std::this_thread::get_id());
        typed.push_back(pin);
        users.push_back(user);
        if (askForButton) {
            // Cleared before the window opens, so a second try in the same PIN window does not ask
            // for the button again.
            askForButton = false;
            uint16_t word = 0;
            // The nested window runs on the token's own dialog record, not on the context that
            // opened the PIN window. The depth read afterwards tells whether only the press window
            // was closed.
            pressResult = dialog.PressConfirm("common sign", 2052, &word);
            depthAfterPress = Controls().depth();
        }
        // With no scripted answer left, the PIN is accepted, so a test that only cares about the
        // typed text need not fill the list.
        Answer a = answers.empty() ? Answer{CKR_OK, 0x9000} : answers.front();
        if (!answers.empty())
            answers.pop_front();
        *sw = a.sw;
        if (resumeAfterAnswer)
            Controls().resume();
        EndTransaction();
        return a.rv;
    }
};

class DialogBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library is checked first because Controls() keeps what it finds on its first use. A
        // failed assertion here also keeps the test body from calling through null pointers.
        ASSERT_NE(StandInLibrary().Functions(), nullptr);
        ASSERT_NE(Controls().setScript, nullptr);
        ASSERT_EQ(token.Connect(), CKR_OK);
    }

    // Runs the call on the test thread (which holds the lock) or on the
    // stand-in's GUI thread (which then holds it).
    CK_RV Run(bool onGui, const std::function<CK_RV()> &call, std::thread::id *caller)
    {
        if (!onGui) {
            *caller = std::this_thread::get_id();
            return Locked(call);
        }
        // Stays an error if the lock cannot be taken on the GUI thread, so a call that never ran
        // cannot pass for a success.
        CK_RV rv = CKR_GENERAL_ERROR;
        RunOnGui([&] {
            *caller = std::this_thread::get_id();
            // The lock is taken inside the job because its owner must be the thread that opens the
            // window. Taken outside, it would belong to the test thread and the PIN callback would
            // block.
            if (token.BeginTransaction() != CKR_OK)
                return;
            rv = call();
            token.EndTransaction();
        });
        return rv;
    }

    // PIN calls made inside take the lock again on the same thread, so each successful
    // BeginTransaction needs its own EndTransaction.
    CK_RV Locked(const std::function<CK_RV()> &call)
    {
        if (token.BeginTransaction() != CKR_OK)
            return CKR_CANT_LOCK;
        const CK_RV rv = call();
        token.EndTransaction();
        return rv;
    }

    BridgeToken token;
};

// One run of a PIN window. The script feeds the window, the answers feed the token, and tokenCalls
// counts the PINs that get through: none for "cancel", two when a refused PIN is followed by a
// good one.
struct PinRow {
    const char *name;
    bool change;
    const char *script;
    std::vector<Answer> answers;
    CK_RV expected;
    std::vector<std::string> logged;    // lines the log must hold
    std::vector<std::string> notLogged; // lines it must not
    size_t tokenCalls;
    bool resume;
};

// The last digit of a 0x63Cx word is the number of tries left: 0x63C3 logs "alert 2 3" and the
// window takes another PIN. With 0x63C0 or a locked PIN the log shows "alert 1 0", and after the
// "ack" the token's error is the result. A device error closes the window at once, but the two
// calls differ: verifying returns CKR_GENERAL_ERROR, while changing passes on CKR_DEVICE_ERROR.
const PinRow kPinRows[] = {
    {"verify ok", false, "pin 111111\n", {{CKR_OK, 0x9000}}, CKR_OK, {"close verify"}, {"alert none"}, 1, false},
    {"verify cancel", false, "cancel\n", {}, CKR_CANCEL, {"FrmVerifyPin returns 15"}, {"close verify"}, 0, false},
    {"verify tries then ok", false, "pin 111111\npin 222222\n",
     {{CKR_PIN_INCORRECT, 0x63C3}, {CKR_OK, 0x9000}}, CKR_OK, {"alert 2 3", "close verify"}, {}, 2, false},
    {"verify no tries left", false, "pin 111111\nack\n", {{CKR_PIN_INCORRECT, 0x63C0}}, CKR_PIN_INCORRECT,
     {"alert 1 0", "FrmVerifyPin returns 0"}, {"close verify"}, 1, false},
    {"verify locked", false, "pin 111111\nack\n", {{CKR_PIN_LOCKED, 0x6983}}, CKR_PIN_LOCKED, {"alert 1 0"},
     {"close verify"}, 1, false},
    {"verify other word", false, "pin 111111\ncancel\n", {{CKR_PIN_INCORRECT, 0x6A80}}, CKR_CANCEL, {},
     {"close verify", "alert 1 0", "alert 2 0"}, 1, true},
    {"verify device error", false, "pin 111111\n", {{CKR_DEVICE_ERROR, 0x6F00}}, CKR_GENERAL_ERROR,
     {"close verify"}, {}, 1, false},
    {"change ok", true, "change 111111 333333\n", {{CKR_OK, 0x9000}}, CKR_OK, {"close change"}, {}, 1, false},
    {"change cancel", true, "cancel\n", {}, CKR_CANCEL, {}, {"close change"}, 0, false},
    {"change tries then ok", true, "change 111111 333333\nchange 222222 444444\n",
     {{CKR_PIN_INCORRECT, 0x63C3}, {CKR_OK, 0x9000}}, CKR_OK, {"alert 2 3", "close change"}, {}, 2, false},
    {"change seven tries", true, "change 111111 333333\ncancel\n", {{CKR_PIN_INCORRECT, 0x63C7}}, CKR_CANCEL,
     {"alert 2 7"}, {"close change"}, 1, false},
    {"change no tries left", true, "change 111111 333333\nack\n", {{CKR_PIN_INCORRECT, 0x63C0}},
     CKR_PIN_INCORRECT, {"alert 1 0"}, {}, 1, false},
    {"change locked", true, "change 111111 333333\nack\n", {{CKR_PIN_LOCKED, 0x6983}}, CKR_PIN_LOCKED,
     {"alert 1 0"}, {}, 1, false},
    {"change device error", true, "change 111111 333333\n", {{CKR_DEVICE_ERROR, 0x6F00}}, CKR_DEVICE_ERROR,
     {"close change"}, {}, 1, false},
};

TEST_F(DialogBridgeTest, PinWindowsFromAWorkerAndFromTheGuiThread)
{
    for (bool onGui : {false, true}) {
        for (const PinRow &row : kPinRows) {
            SCOPED_TRACE(std::string(row.name) + (onGui ? " on the GUI thread" : " from a worker"));
            // Replaces whatever an earlier row left unused, so a failing row does not shift the
            // answers of the next.
            token.answers.assign(row.answers.begin(), row.answers.end());
            token.typed.clear();
            token.pinThreads.clear();
            token.resumeAfterAnswer = row.resume;
            Controls().setScript(row.script);
            // A new context for each row keeps one window's result from reaching the next. Its
            // slot number, 3, must appear in the log line checked below.
            DialogContext context(3, &token, &StandInLibrary());
            std::thread::id caller;
            const CK_RV rv = Run(onGui, [&] { return row.change ? context.ChangePin(1033) : context.VerifyPin(2052); },
                                 &caller);
            EXPECT_EQ(rv, row.expected);
            const std::string log = Log();
            for (const std::string &line : row.logged)
                EXPECT_TRUE(Has(log, line)) << line << " in\n" << log;
            for (const std::string &line : row.notLogged)
                EXPECT_FALSE(Has(log, line)) << line << " in\n" << log;
            EXPECT_EQ(token.typed.size(), row.tokenCalls);
            // Wherever the window itself runs, the PIN must reach the token on the thread that
            // opened it, since that thread owns the lock.
            for (std::thread::id id : token.pinThreads)
                EXPECT_EQ(id, caller);
            EXPECT_TRUE(Has(log, std::string(row.change ? "FrmChangeUPin" : "FrmVerifyPin") + " slot=3 lang=" +
                                     (row.change ? "1033" : "2052") + " thread=" + (onGui ? "gui" : "other") +
                                     " depth=0"))
                << log;
            EXPECT_EQ(Controls().depth(), 0u);
        }
    }
}

TEST_F(DialogBridgeTest, TypedPinsReachTheTokenAsTyped)
{
    // Eleven characters and CKU_SO, so neither the length nor the user type can come from a
    // default.
    Controls().setScript("pin 12345678901\n");
    DialogContext context(3, &token, &StandInLibrary());
    EXPECT_EQ(Locked([&] { return context.VerifyPin(2052, CKU_SO); }), CKR_OK);
    ASSERT_EQ(token.typed.size(), 1u);
    EXPECT_EQ(token.typed[0], "12345678901");
    EXPECT_EQ(token.users[0], CKU_SO);

    // A shorter second try is read without the tail of the first.
    token.answers = {{CKR_PIN_INCORRECT, 0x63C5}, {CKR_OK, 0x9000}};
    token.typed.clear();
    // Both PINs get shorter on the second try. Text left in the buffers would show as "123456789"
    // for the old PIN and "xyz123ghij" for the new one.
    Controls().setScript("change 123456789 abcdefghij\nchange 1234 xyz123\n");
    EXPECT_EQ(Locked([&] { return context.ChangePin(2052); }), CKR_OK);
    ASSERT_EQ(token.typed.size(), 2u);
    EXPECT_EQ(token.typed[1], "1234");
    EXPECT_EQ(token.changedTo, "xyz123");
}

TEST_F(DialogBridgeTest, PressWindowNestsAboveThePinWindow)
{
    for (bool onGui : {false, true}) {
        SCOPED_TRACE(onGui ? "on the GUI thread" : "from a worker");
        token.askForButton = true;
        // The PIN window accounts for depth 1, so the button answers are held back until the press
        // window is opening or makes it 2.
        token.pressDepth = 2;
        // The first poll finds nothing and the second finds the press, so the window is still
        // being polled when the outcome arrives.
        token.keys = {{CKR_OK, {0x00, 0, 0}}, {CKR_OK, {0x01, 0x90, 0x00}}};
        token.answers = {{CKR_OK, 0x9000}};
        Controls().setScript("pin 111111\n");
        DialogContext context(3, &token, &StandInLibrary());
        std::thread::id caller;
        EXPECT_EQ(Run(onGui, [&] { return context.VerifyPin(2052); }, &caller), CKR_OK);
        EXPECT_EQ(token.pressResult, CKR_OK);
        EXPECT_EQ(token.depthAfterPress, 1u); // the PIN window is still up
        const std::string log = Log();
        // The log gives slot 1 for the press window, although the token's record was made with 7
        // and the PIN context with 3. Its depth of 1 is the PIN window underneath.
        EXPECT_TRUE(Has(log, std::string("FrmPressConfirm slot=1 lang=2052 thread=") + (onGui ? "gui" : "other") +
                                 " depth=1"))
            << log;
        const size_t pressClosed = log.find("close press\n");
        const size_t pinClosed = log.find("close verify\n");
        ASSERT_NE(pressClosed, std::string::npos) << log;
        ASSERT_NE(pinClosed, std::string::npos) << log;
        EXPECT_LT(pressClosed, pinClosed);
        EXPECT_EQ(Controls().depth(), 0u);
    }
}

TEST_F(DialogBridgeTest, OutcomeAtTheFirstPollKeepsThePinWindow)
{
    for (bool onGui : {false, true}) {
        SCOPED_TRACE(onGui ? "on the GUI thread" : "from a worker");
        token.askForButton = true;
        token.pressDepth = 2;
        // With no idle poll first, the outcome can arrive while the press window is still opening.
        // Its close must not hit the PIN window below, which still has to show the alert for
        // 0x63C4 and take the second PIN.
        token.keys = {{CKR_OK, {0x01, 0x90, 0x00}}};
        token.answers = {{CKR_PIN_INCORRECT, 0x63C4}, {CKR_OK, 0x9000}};
        Controls().setScript("pin 111111\npin 222222\n");
        DialogContext context(3, &token, &StandInLibrary());
        std::thread::id caller;
        EXPECT_EQ(Run(onGui, [&] { return context.VerifyPin(2052); }, &caller), CKR_OK);
        EXPECT_EQ(token.depthAfterPress, 1u);
        const std::string log = Log();
        EXPECT_TRUE(Has(log, "alert 2 4")) << log;
        EXPECT_TRUE(Has(log, "close verify")) << log;
        // PinCall clears this itself. Doing it here covers a run in which the window never reached
        // the token.
        token.askForButton = false;
    }
}

struct PollRow {
    const char *name;
    std::vector<KeyAnswer> keys;
    CK_RV expected;
    uint16_t sw;
};

// The state byte is read as bits: 1 pressed, 2 PIN error, 4 timed out, 8 cancelled. 0x09 holds
// both press and cancel, and the press wins. When the poll itself fails, its bytes are ignored:
// 0x1234 is not reported and the word stays 0x9000.
const PollRow kPollRows[] = {
    {"pressed", {{CKR_OK, {0, 0, 0}}, {CKR_OK, {0x01, 0x90, 0x00}}}, CKR_OK, 0x9000},
    {"cancelled", {{CKR_OK, {0x08, 0x69, 0x85}}}, CKR_CANCEL, 0x6985},
    {"timed out on the token", {{CKR_OK, {0x04, 0x6F, 0x87}}}, DialogContext::kTokenTimeout, 0x6F87},
    {"PIN error", {{CKR_OK, {0x02, 0x63, 0xC2}}}, CKR_PIN_INCORRECT, 0x63C2},
    {"press and cancel together", {{CKR_OK, {0x09, 0x90, 0x00}}}, CKR_OK, 0x9000},
    {"failing poll", {{CKR_OK, {0, 0, 0}}, {CKR_DEVICE_ERROR, {0, 0x12, 0x34}}}, CKR_DEVICE_ERROR, 0x9000},
};

TEST_F(DialogBridgeTest, KeyStatusPollOutcomes)
{
    for (const PollRow &row : kPollRows) {
        SCOPED_TRACE(row.name);
        token.keys.assign(row.keys.begin(), row.keys.end());
        Controls().setScript("");
        // Starts at zero so that the 0x9000 expected from the failing poll must have been written
        // by the call.
        uint16_t sw = 0;
        EXPECT_EQ(Locked([&] { return token.dialog.PressConfirm("common sign", 2052, &sw); }), row.expected);
        EXPECT_EQ(sw, row.sw);
        const std::string log = Log();
        EXPECT_TRUE(Has(log, "FrmPressConfirm slot=1 lang=2052 thread=other depth=0")) << log;
        // Polls are let through as soon as the window is opening, so the close may come before or
        // after it is fully up. Either log form is accepted.
        EXPECT_TRUE(Has(log, "close press") || Has(log, "close held press")) << log;
        EXPECT_EQ(Controls().depth(), 0u);
    }
}

TEST_F(DialogBridgeTest, NothingFromTheTokenEndsAfterTheBound)
{
    // The clock below captures this counter by reference, so polling has to be over before the
    // test returns. It is atomic because the clock may be read on another thread.
    std::atomic<uint64_t> now{0};
    KeyPollTiming timing;
    timing.pause = std::chrono::microseconds(0);
    // 50 s a reading, from the moment the framework has the press window:
    // a bound reached before the window opens would race its opening.
    timing.nowMs = [&] {
        if (Controls().opening() == 0 && Controls().depth() < 1)
            return now.load();
        // Gives the value after the addition, so readings run 50000, 100000 and so on, and the
        // time limit is reached without any real waiting.
        return now += 50000;
    };
    token.dialog.SetPollTiming(timing);
    token.keys.clear();
    uint16_t sw = 0;
    EXPECT_EQ(Locked([&] { return token.dialog.PressConfirm("common sign", 2052, &sw); }), DialogContext::kTokenTimeout);
    EXPECT_EQ(sw, 0x9000);
    // At least two polls show that the time-out came from polling in vain, not from giving up at
    // the first empty answer.
    EXPECT_GE(token.polls, 2);
}

TEST_F(DialogBridgeTest, SecondConfirmationReportsItsOwnResult)
{
    token.keys = {{CKR_OK, {0x08, 0x90, 0x00}}};
    uint16_t sw = 0;
    EXPECT_EQ(Locked([&] { return token.dialog.PressConfirm("common sign", 2052, &sw); }), CKR_CANCEL);
    // The idle poll comes first on purpose: a result kept from the cancelled window would be
    // returned here before the press is seen.
    token.keys = {{CKR_OK, {0x00, 0, 0}}, {CKR_OK, {0x01, 0x90, 0x00}}};
    EXPECT_EQ(Locked([&] { return token.dialog.PressConfirm("common sign", 2052, &sw); }), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
}

TEST_F(DialogBridgeTest, SetPinHandsBackTheTypedPin)
{
    DialogContext context(3, &token, &StandInLibrary());
    // Zeroed so that the eight digits are followed by a zero when the buffer is read as a string
    // below.
    uint8_t out[32] = {};
    Controls().setScript("setpin 24680135\n");
    // Called without the device lock, since setting a PIN only collects it. The empty record at
    // the end confirms that the token was not asked.
    EXPECT_EQ(context.SetPin(out, 1033), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), "24680135");
    EXPECT_EQ(context.SetPinLength(), 8u);
    EXPECT_TRUE(Has(Log(), "FrmSetPin slot=3 lang=1033 thread=other depth=0")) << Log();

    Controls().setScript("cancel\n");
    EXPECT_EQ(context.SetPin(out, 1033), CKR_CANCEL);
    EXPECT_TRUE(token.typed.empty());
}

TEST_F(DialogBridgeTest, InitChangePinChangesTheUserPin)
{
    token.answers = {{CKR_PIN_INCORRECT, 0x63C2}, {CKR_OK, 0x9000}};
    Controls().setScript("change 111111 333333\nchange 222222 444444\n");
    DialogContext context(3, &token, &StandInLibrary());
    EXPECT_EQ(Locked([&] { return context.InitChangePin(2052); }), CKR_OK);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "FrmInitChangeUPin slot=3 lang=2052 thread=other depth=0")) << log;
    EXPECT_TRUE(Has(log, "alert 2 2")) << log;
    EXPECT_TRUE(Has(log, "close initchange")) << log;
    EXPECT_EQ(token.changedTo, "444444");
    // Two entries, one for each try, show that the retry after 0x63C2 is also made for the user
    // PIN.
    EXPECT_EQ(token.users, (std::vector<CK_USER_TYPE>{CKU_USER, CKU_USER}));
}

TEST_F(DialogBridgeTest, WindowsWithoutAPollEndByAClose)
{
    DialogContext context(3, &token, &StandInLibrary());
    // The waiting window returns at once and stays until closed.
    uint16_t sw = 0;
    context.ShowWaiting("waiting", 1028, &sw);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(Controls().depth(), 1u);
    context.CloseWindow();
    EXPECT_EQ(Controls().depth(), 0u);

    // The press window without a poll waits for someone else's close.
    std::thread closer([&] {
        // The close is held back until the window is up. Sent earlier, it could find nothing to
        // close, and the call below would have nobody left to end it.
        while (Controls().depth() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        context.CloseWindow();
    });
    context.PressConfirmWithoutPoll("confirm", 2052, &sw);
    // Joined before the log is read, and before the context used by the thread goes out of scope.
    closer.join();
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "FrmWaitControll slot=1 lang=1028 thread=other depth=0")) << log;
    EXPECT_TRUE(Has(log, "FrmPressConfirm slot=1 lang=2052 thread=other depth=0")) << log;
    EXPECT_TRUE(Has(log, "close press")) << log;
    EXPECT_EQ(token.polls, 0);
}

TEST_F(DialogBridgeTest, TransactionWindowClosesOnThePress)
{
    token.keys = {{CKR_OK, {0x00, 0, 0}}, {CKR_OK, {0x01, 0x90, 0x00}}};
    Controls().setScript("");
    DialogContext context(3, &token, &StandInLibrary());
    KeyPollTiming fast;
    fast.pause = std::chrono::microseconds(200);
    // This context does the polling itself, so the short pause set in the token's constructor,
    // which applies to the token's own record, does not help here.
    context.SetPollTiming(fast);
    EXPECT_EQ(Locked([&] { return context.ShowTransactionInfo("<T><K>amount</K></T>", 2052); }), CKR_OK);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "FrmTransInfo slot=3 lang=2052 thread=other depth=0")) << log;
    EXPECT_TRUE(Has(log, "close trans") || Has(log, "close held trans")) << log;
    EXPECT_EQ(Controls().depth(), 0u);
}

TEST_F(DialogBridgeTest, KeyPollStartedAloneEndsWithItsResult)
{
    token.keys = {{CKR_OK, {0x08, 0x69, 0x85}}};
    // Otherwise GetButtonStatus would hold the answer back for a window that never opens, and the
    // loop below would not end.
    token.waitForPressWindow = false; // there is no window
    Controls().setScript("");
    DialogContext context(3, &token, &StandInLibrary());
    KeyPollTiming fast;
    fast.pause = std::chrono::microseconds(200);
    context.SetPollTiming(fast);
    // The return value only says that the poll has started. Its outcome is read later through
    // Result().
    EXPECT_EQ(context.StartKeyPoll(), 0x9000);
    // The poll's close finds no window; it comes after the result is set.
    while (!Has(Log(), "close none"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(context.Result(), CKR_CANCEL);
}

TEST_F(DialogBridgeTest, FindTokenTakesTheContextsOwnOrTheSlots)
{
    DialogContext own(3, &token, &StandInLibrary());
    EXPECT_EQ(own.FindToken(), &token);
    // Without a token of its own the context has to look one up by slot number, and none is
    // expected under 999.
    DialogContext unknown(999, nullptr, &StandInLibrary());
    EXPECT_EQ(unknown.FindToken(), nullptr);
}

// A plain test, because the fixture's SetUp insists on a loaded library. No lock is taken and the
// token is not connected: each call has to end as cancelled before it touches the token.
TEST(DialogBridgeWithoutFramework, WindowsAreCancelledWithoutTokenCalls)
{
    FrmLibrary missing("/nonexistent/libPromptory.so");
    fake::FakeToken token;
    DialogContext context(3, &token, &missing);
    EXPECT_EQ(context.VerifyPin(2052), CKR_CANCEL);
    EXPECT_EQ(context.ChangePin(2052), CKR_CANCEL);
    uint16_t sw = 0;
    EXPECT_EQ(context.PressConfirm("common sign", 2052, &sw), CKR_CANCEL);
    EXPECT_TRUE(token.calls.empty());
}

} // namespace
