#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QSocketNotifier;

// The thread the windows live on. With a host QApplication it is the
// host's GUI thread; a host without any application object gets the
// framework's own thread with its own QApplication, started on the first
// call and stopped at exit before Qt's teardown. Without a display (no
// platform named, or a host application object without widgets) there is
// none and no window can be shown.
//
// Work reaches the GUI thread through a queue of our own, woken by an event
// descriptor, so that the hand-over is plain mutex work.
class GuiThread {
public:
    enum class Mode { Widgets, Headless };

    static GuiThread &instance();

    Mode mode() const { return mode_; }
    bool isGuiThread() const;
    // Runs the job on the GUI thread and waits for its end; on the GUI thread
    // it runs at once. Not for headless mode.
    void runBlocking(const std::function<void()> &job);
    // Queues the job for the GUI thread; on the GUI thread it still runs at
    // once.
    void post(std::function<void()> job);

    GuiThread(const GuiThread &) = delete;
    GuiThread &operator=(const GuiThread &) = delete;

private:
    struct Job {
        std::function<void()> run;
        bool blocking = false;
        bool done = false;
    };

    GuiThread();
    ~GuiThread() = delete;
    void setUpOnGuiThread();
    void startOwnThread();
    void ownThreadMain();
    void enqueue(const std::shared_ptr<Job> &job);
    void drain();
    static void stopOwnThread();
    static void detachFromApplication();

    Mode mode_ = Mode::Headless;
    std::thread::id guiId_;
    int wakeFd_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    std::thread own_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool ready_ = false;
    bool stopped_ = false;
};

// True when a Qt platform can be reached: one named, or a display.
bool HasDisplayPlatform();
