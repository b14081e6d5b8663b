// A scripted stand-in for the dialog framework. It keeps the framework's
// threading contract: a GUI thread of its own on which windows, callbacks,
// alerts and closes run; a call from another thread blocks until its window
// is over; a call on the GUI thread runs directly, nesting its modal run.
#include "FrmStandIn.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "promptory/Frm.h"

// One lock guards the window stack, the job queue, the script and the log, and one condition
// variable announces changes in them. The C functions at the end turn a framework call into a
// window or a job and hand it to the GUI thread, where a serving loop runs queued jobs first and
// then script steps until its window has ended. A job that opens a window starts a nested loop on
// the same thread, so an outer window cannot return before the inner one has. Callbacks and jobs
// run with the lock released, because they take it again themselves.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum class Kind { Verify, Change, InitChange, SetPin, Press, Trans, Wait };

// Kinds that may receive alerts and that empty the stack when they end. SetPin is left out
// although it takes script steps too, since it is not put on the stack.
bool IsPinKind(Kind kind)
{
    return kind == Kind::Verify || kind == Kind::Change || kind == Kind::InitChange;
}

const char *KindName(Kind kind)
{
    switch (kind) {
    case Kind::Verify: return "verify";
    case Kind::Change: return "change";
    case Kind::InitChange: return "initchange";
    case Kind::SetPin: return "setpin";
    case Kind::Press: return "press";
    case Kind::Trans: return "trans";
    case Kind::Wait: return "wait";
    }
    return "?";
}

// State of one open window. The buffers, the callback and its argument belong to the caller of the
// framework function, which stays blocked while a modal window uses them. After construction,
// ended, result, awaiting and locked change only under the StandIn lock.
struct Window {
    Kind kind;
    int slot = 0;
    FrmVerifyPinCallBack verify = nullptr;
    FrmChangeUPinCallBack change = nullptr;
    void *args = nullptr;
    char *pin = nullptr;
    char *oldPin = nullptr;
    char *newPin = nullptr;
    bool ended = false;
    int result = FRM_RESULT_OK;
    bool awaiting = false; // typed; waits for an alert, a close or a resume
    bool locked = false;   // a locked alert is up
};

// One piece of work for the GUI thread. done is set under the lock after run has returned, which
// releases a caller waiting in RunOnGui.
struct Job {
    std::function<void()> run;
    bool done = false;
};

class StandIn {
public:
    static StandIn &Get()
    {
        // Not deleted, because the detached GUI thread goes on using its lock and queue while the
        // process exits.
        static StandIn *instance = new StandIn; // lives until the process ends
        return *instance;
    }

    bool OnGui() const { return std::this_thread::get_id() == guiId_; }

    // Must be called without lock_ held: the queueing path takes it, and so do the jobs. Work from
    // the GUI thread runs in place, as waiting there for its own queue would block forever.
    // Lambdas may capture locals by reference, since the call returns only after they have run.
    void RunOnGui(const std::function<void()> &run)
    {
        if (OnGui()) {
            run();
            return;
        }
        auto job = std::make_shared<Job>();
        job->run = run;
        std::unique_lock<std::mutex> hold(lock_);
        jobs_.push_back(job);
        changed_.notify_all();
        changed_.wait(hold, [&] { return job->done; });
    }

    // Queues without waiting, even on the GUI thread. Work posted from inside a PIN callback
    // therefore runs once that thread is back in a serving loop, either after the callback or in a
    // window the callback opens.
    void Post(std::function<void()> run)
    {
        auto job = std::make_shared<Job>();
        job->run = std::move(run);
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(job);
        changed_.notify_all();
    }

    void Log(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(lock_);
        LogLocked(line);
    }

    // The depth is taken before the call's own window is pushed: a first PIN window logs depth=0,
    // and a press window opened over it depth=1.
    void LogCall(const char *name, int slot, long lang)
    {
        std::lock_guard<std::mutex> hold(lock_);
        char line[160];
        std::snprintf(line, sizeof line, "%s slot=%d lang=%ld thread=%s depth=%zu", name, slot, lang,
                      OnGui() ? "gui" : "other", stack_.size());
        LogLocked(line);
    }

    // A modal window: pushed (unless it is the set-PIN window), run on the
    // GUI thread until it ends. Returns its result.
    int RunModal(const std::shared_ptr<Window> &window, bool announced)
    {
        int result = FRM_RESULT_OK;
        RunOnGui([&] {
            {
                std::lock_guard<std::mutex> hold(lock_);
                // The set-PIN window stays off the stack, so a close or an alert passes it by and
                // acts on the windows beneath.
                if (window->kind != Kind::SetPin)
                    stack_.push_back(window.get());
                // An announced window was counted by NoteOpening on entry. It is now up, so its
                // count goes, and a close that came too early is spent on it: the window is marked
                // ended, and Serve returns at once with the default OK result.
                if (announced) {
                    if (opening_ > 0)
                        --opening_;
                    if (held_ > 0) {
                        --held_;
                        Pop(window.get());
                        window->ended = true;
                        LogLocked(std::string("close held ") + KindName(window->kind));
                    }
                }
            }
            Serve(*window);
            std::lock_guard<std::mutex> hold(lock_);
            // The end of a PIN window empties the whole stack, including wait windows still lying
            // on it.
            if (IsPinKind(window->kind))
                stack_.clear();
            result = window->result;
        });
        return result;
    }

    // Returns as soon as the window is on the stack. The stack holds bare pointers, so modeless_
    // keeps the window alive after the caller has dropped its own reference.
    void PushModeless(const std::shared_ptr<Window> &window)
    {
        RunOnGui([&] {
            std::lock_guard<std::mutex> hold(lock_);
            stack_.push_back(window.get());
            modeless_.push_back(window);
        });
    }

    // Must come before RunModal with announced set, which takes the count back.
    void NoteOpening()
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++opening_;
    }

    void Close()
    {
        RunOnGui([&] {
            std::lock_guard<std::mutex> hold(lock_);
            // A close that arrives between a call's entry and its window is kept for that window.
            // With one call opening, the first close makes held_ 1; a second finds 1 > 1 false and
            // closes the top of the stack instead. This keeps held_ from exceeding opening_.
            if (opening_ > held_) {
                ++held_;
                LogLocked("close held");
                return;
            }
            if (stack_.empty()) {
                LogLocked("close none");
                return;
            }
            Window *top = stack_.back();
            stack_.pop_back();
            top->ended = true;
            top->result = FRM_RESULT_OK;
            // Logged before the erase below, which may free a modeless window and leave top
            // dangling.
            LogLocked(std::string("close ") + KindName(top->kind));
            modeless_.erase(std::remove_if(modeless_.begin(), modeless_.end(),
                                           [&](const std::shared_ptr<Window> &w) { return w.get() == top; }),
                            modeless_.end());
            changed_.notify_all();
        });
    }

    // Posted rather than run in place, so an alert raised inside a PIN callback does not wait for
    // that callback.
    void Alert(int flag, int tries)
    {
        Post([this, flag, tries] {
            std::lock_guard<std::mutex> hold(lock_);
            if (stack_.empty() || !IsPinKind(stack_.front()->kind)) {
                LogLocked("alert none");
                return;
            }
            // The alert goes to the bottom window even when press or wait windows lie above it.
            // Clearing awaiting lets that window take its next script step; a locked alert also
            // makes a following "ack" end it.
            Window *bottom = stack_.front();
            LogLocked("alert " + std::to_string(flag) + " " + std::to_string(tries));
            bottom->awaiting = false;
            if (flag == FRM_ALERT_PIN_LOCKED)
                bottom->locked = true;
            changed_.notify_all();
        });
    }

    // Blank lines are dropped, and a null text gives an empty script, after which the next PIN
    // window that wants a step is cancelled.
    void SetScript(const char *text)
    {
        std::lock_guard<std::mutex> hold(lock_);
        script_.clear();
        log_.clear();
        std::istringstream lines(text ? text : "");
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty())
                script_.push_back(line);
    }

    std::string LogText()
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::string text;
        for (const std::string &line : log_)
            text += line + "\n";
        return text;
    }

    void Resume()
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (Window *window : stack_)
            window->awaiting = false;
        changed_.notify_all();
    }

    size_t Depth()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return stack_.size();
    }

    size_t Opening()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return opening_;
    }

private:
    StandIn()
    {
        if (const char *path = std::getenv("VARNEX_STANDIN_SCRIPT")) {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line))
                if (!line.empty())
                    script_.push_back(line);
        }
        if (const char *path = std::getenv("VARNEX_STANDIN_LOG"))
            logPath_ = path;
        // The environment is read before the thread starts. The new thread needs guiId_ only once
        // it runs a job, and none can be queued until this constructor has returned.
        std::thread gui([this] { Main(); });
        guiId_ = gui.get_id();
        gui.detach();
    }

    void Main()
    {
        // This window is not on the stack, so no close can reach it and the loop serves jobs for
        // the life of the process.
        Window idle{Kind::Wait};
        Serve(idle); // never ends
    }

    // The caller must hold lock_. The file is opened and closed for each line, so a line can be
    // read from outside as soon as it is logged.
    void LogLocked(const std::string &line)
    {
        log_.push_back(line);
        if (!logPath_.empty()) {
            if (FILE *out = std::fopen(logPath_.c_str(), "a")) {
                std::fprintf(out, "%s\n", line.c_str());
                std::fclose(out);
            }
        }
    }

    // A window that is not on the stack is ignored, as happens when a set-PIN window is cancelled.
    void Pop(Window *window)
    {
        auto it = std::find(stack_.begin(), stack_.end(), window);
        if (it != stack_.end())
            stack_.erase(it);
    }

    // The window's modal run: jobs first, then the script's next step.
    void Serve(Window &window)
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!window.ended) {
            if (!jobs_.empty()) {
                std::shared_ptr<Job> job = jobs_.front();
                jobs_.pop_front();
                // The job may open a window, which enters Serve again on this thread and needs the
                // lock.
                hold.unlock();
                job->run();
                hold.lock();
                job->done = true;
                changed_.notify_all();
                continue;
            }
            const bool scripted = IsPinKind(window.kind) || window.kind == Kind::SetPin;
            // Only the innermost loop is running, so the script stands still while a press or
            // transaction window is up over a PIN window.
            if (scripted && !window.awaiting) {
                std::string step;
                if (!script_.empty()) {
                    step = script_.front();
                    script_.pop_front();
                } else {
                    step = "cancel";
                }
                hold.unlock();
                Step(window, step);
                hold.lock();
                continue;
            }
            // No predicate is needed: each wake-up goes back through the checks above, so a
            // spurious one does no harm.
            changed_.wait(hold);
        }
    }

    // Copies at most 12 bytes and writes no terminator; what follows them in the buffer is left as
    // the caller set it.
    static void CopyPin(char *buffer, const std::string &text)
    {
        if (buffer)
            std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), 12));
    }

    // Called without lock_, as Log and the callbacks take it. Words are split at blanks, so a PIN
    // cannot contain one. Only the verb is logged, not the PIN text.
    void Step(Window &window, const std::string &step)
    {
        std::istringstream words(step);
        std::string verb, first, second;
        words >> verb >> first >> second;
        Log("step " + verb);
        if (verb == "cancel") {
            std::lock_guard<std::mutex> hold(lock_);
            window.ended = true;
            window.result = FRM_RESULT_CANCEL;
            Pop(&window);
            return;
        }
        if (verb == "hold") {
            std::lock_guard<std::mutex> hold(lock_);
            window.awaiting = true;
            return;
        }
        if (verb == "ack") {
            std::lock_guard<std::mutex> hold(lock_);
            // Without a locked alert the step is used up and changes nothing, and the window goes
            // straight to its next one. For "pin 1234" then "ack", a locked alert in between ends
            // the window with OK.
            if (window.locked) {
                window.ended = true;
                window.result = FRM_RESULT_OK;
                Pop(&window);
            }
            return;
        }
        if (verb == "setpin" && window.kind == Kind::SetPin) {
            CopyPin(window.newPin, first);
            std::lock_guard<std::mutex> hold(lock_);
            window.ended = true;
            window.result = FRM_RESULT_OK;
            return;
        }
        if (verb == "pin" && window.kind == Kind::Verify) {
            CopyPin(window.pin, first);
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Set before the callback runs: a resume, or an alert served by a window nested in
                // the callback, would otherwise be overwritten and the window would wait on. A
                // retry also forgets an earlier locked alert.
                window.awaiting = true;
                window.locked = false;
            }
            if (window.verify)
                window.verify(window.args, window.pin, std::min<size_t>(first.size(), 12));
            return;
        }
        if (verb == "change" && (window.kind == Kind::Change || window.kind == Kind::InitChange)) {
            CopyPin(window.oldPin, first);
            CopyPin(window.newPin, second);
            {
                std::lock_guard<std::mutex> hold(lock_);
                window.awaiting = true;
                window.locked = false;
            }
            if (window.change)
                window.change(window.args, window.oldPin, window.newPin);
            return;
        }
        // A step that does not fit the window is used up without making it wait, so the next step
        // follows at once.
        Log("step ignored");
    }

    std::thread::id guiId_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<Window *> stack_;
    std::vector<std::shared_ptr<Window>> modeless_;
    size_t opening_ = 0;
    size_t held_ = 0;
    std::deque<std::string> script_;
    std::vector<std::string> log_;
    std::string logPath_;
};

std::shared_ptr<Window> MakeWindow(Kind kind, int slot)
{
    auto window = std::make_shared<Window>();
    window->kind = kind;
    window->slot = slot;
    return window;
}

} // namespace

STANDIN_EXPORT int FrmVerifyPin(int slotId, long langId, FrmVerifyPinCallBack cb, void *args, char *userPin, size_t)
{
    StandIn &s = StandIn::Get();
    s.LogCall("FrmVerifyPin", slotId, langId);
    auto window = MakeWindow(Kind::Verify, slotId);
    window->verify = cb;
    window->args = args;
    window->pin = userPin;
    const int result = s.RunModal(window, false);
    s.Log("FrmVerifyPin returns " + std::to_string(result));
    return result;
}

static int ChangeWindow(Kind kind, const char *name, int slotId, long langId, FrmChangeUPinCallBack cb, void *args,
                        char *oldPin, char *newPin)
{
    StandIn &s = StandIn::Get();
    s.LogCall(name, slotId, langId);
    auto window = MakeWindow(kind, slotId);
    window->change = cb;
    window->args = args;
    window->oldPin = oldPin;
    window->newPin = newPin;
    const int result = s.RunModal(window, false);
    s.Log(std::string(name) + " returns " + std::to_string(result));
    return result;
}

STANDIN_EXPORT int FrmChangeUPin(int slotId, long langId, FrmChangeUPinCallBack cb, void *args, char *oldPin,
                                 char *newPin)
{
    return ChangeWindow(Kind::Change, "FrmChangeUPin", slotId, langId, cb, args, oldPin, newPin);
}

STANDIN_EXPORT int FrmInitChangeUPin(int slotId, long langId, FrmChangeUPinCallBack cb, void *args, char *oldPin,
                                     char *newPin)
{
    return ChangeWindow(Kind::InitChange, "FrmInitChangeUPin", slotId, langId, cb, args, oldPin, newPin);
}

STANDIN_EXPORT int FrmSetPin(int slotId, long langId, char *newPin)
{
    StandIn &s = StandIn::Get();
    s.LogCall("FrmSetPin", slotId, langId);
    auto window = MakeWindow(Kind::SetPin, slotId);
    window->newPin = newPin;
    return s.RunModal(window, false);
}

STANDIN_EXPORT int FrmPressConfirm(const char *msg, int slotId, long langId)
{
    StandIn &s = StandIn::Get();
    // Counted before anything else, so that a close from another thread is held for this window
    // instead of hitting the one beneath it.
    s.NoteOpening();
    s.LogCall("FrmPressConfirm", slotId, langId);
    s.Log(std::string("FrmPressConfirm title=") + (msg ? msg : ""));
    s.RunModal(MakeWindow(Kind::Press, slotId), true);
    s.Log("FrmPressConfirm returns");
    return FRM_RESULT_OK;
}

STANDIN_EXPORT int FrmTransInfo(int slotId, long langId, const char *)
{
    StandIn &s = StandIn::Get();
    s.NoteOpening();
    s.LogCall("FrmTransInfo", slotId, langId);
    s.RunModal(MakeWindow(Kind::Trans, slotId), true);
    return FRM_RESULT_OK;
}

STANDIN_EXPORT int FrmWaitControll(const char *, int slotId, long langId)
{
    StandIn &s = StandIn::Get();
    s.LogCall("FrmWaitControll", slotId, langId);
    s.PushModeless(MakeWindow(Kind::Wait, slotId));
    return FRM_RESULT_OK;
}

// Returns before the alert has taken effect. The slot is only logged; the alert goes to whichever
// PIN window is at the bottom of the stack.
STANDIN_EXPORT int FrmAlert(int slotId, int flag, int retryTimes)
{
    StandIn &s = StandIn::Get();
    s.LogCall("FrmAlert", slotId, 0);
    s.Alert(flag, retryTimes);
    return FRM_RESULT_OK;
}

// Returns once the close has run or been held. The slot does not select the window: the topmost
// one is closed.
STANDIN_EXPORT int FrmCloseWindow(int slotId)
{
    StandIn &s = StandIn::Get();
    s.LogCall("FrmCloseWindow", slotId, 0);
    s.Close();
    return FRM_RESULT_OK;
}

STANDIN_EXPORT int FrmIsGuiThread(void)
{
    return StandIn::Get().OnGui() ? 1 : 0;
}

STANDIN_EXPORT void FrmStandInSetScript(const char *script)
{
    StandIn::Get().SetScript(script);
}

// The returned length counts the terminator, whatever was copied. For a log of "ab" and a newline
// it is 4; with capacity 3 the caller gets "ab" and the zero. A null out or zero capacity only
// asks for the length.
STANDIN_EXPORT size_t FrmStandInReadLog(char *out, size_t capacity)
{
    const std::string text = StandIn::Get().LogText();
    if (out && capacity > 0) {
        const size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size() + 1;
}

STANDIN_EXPORT void FrmStandInRunOnGui(void (*job)(void *), void *arg)
{
    StandIn::Get().RunOnGui([&] { job(arg); });
}

STANDIN_EXPORT void FrmStandInResume(void)
{
    StandIn::Get().Resume();
}

// Counts wait windows as well, but not a set-PIN window.
STANDIN_EXPORT size_t FrmStandInDepth(void)
{
    return StandIn::Get().Depth();
}

STANDIN_EXPORT size_t FrmStandInOpening(void)
{
    return StandIn::Get().Opening();
}
