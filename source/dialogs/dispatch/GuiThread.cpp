/*
 * Decides on first use which thread the windows live on, and passes work to it. The constructor
 * adopts the host's QApplication, starts a thread of its own, or stays headless. Callers put jobs
 * into a queue under mutex_ and write to an event descriptor; its notifier then runs drain on the
 * GUI thread, which marks finished jobs done and wakes waiting callers. Once stopped_ is set, new
 * jobs count as done without being run.
 */
#include "GuiThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QThread>

#include <cstdlib>

#include "WindowRegistry.h"

bool HasDisplayPlatform()
{
    // A variable that is set but empty counts as missing.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

GuiThread &GuiThread::instance()
{
    // Never destroyed: calls may come while the process exits.
    static GuiThread *gui = new GuiThread;
    return *gui;
}

GuiThread::GuiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app) {
        if (!qobject_cast<QApplication *>(app))
            return; // an application without widgets: no windows
        mode_ = Mode::Widgets;
        // A blocking queued call to the current thread would wait for itself, so the application's
        // own thread does the set-up directly.
        if (QThread::currentThread() == app->thread())
            setUpOnGuiThread();
        else
            QMetaObject::invokeMethod(app, [this] { setUpOnGuiThread(); }, Qt::BlockingQueuedConnection);
        qAddPostRoutine(detachFromApplication);
        return;
    }
    if (!HasDisplayPlatform())
        return;
    startOwnThread();
}

void GuiThread::setUpOnGuiThread()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { drain(); });
    std::lock_guard<std::mutex> lock(mutex_);
    guiId_ = std::this_thread::get_id();
    wakeFd_ = fd;
    notifier_ = notifier;
    ready_ = true;
    changed_.notify_all();
}

void GuiThread::startOwnThread()
{
    own_ = std::thread([this] { ownThreadMain(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // The constructor waits here until the notifier exists. Until then the new thread must work
    // through this: instance() would wait for the constructor to end, and neither could go on.
    changed_.wait(lock, [this] { return ready_; });
    mode_ = Mode::Widgets;
    // Exit handlers run in reverse order, so registering after Qt has started puts this one ahead
    // of those registered earlier.
    std::atexit(stopOwnThread);
}

void GuiThread::ownThreadMain()
{
    static int argc = 1;
    static char name[] = "Promptory";
    static char *argv[] = {name, nullptr};
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        setUpOnGuiThread();
        QApplication::exec();
        // The windows and the notifier must go while app still exists; it is destroyed at the end
        // of this block.
        WindowRegistry::destroyAll();
        delete notifier_;
        notifier_ = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers blocked in runBlocking are released although their work did not run; OnGuiThread
    // then returns its fallback.
    stopped_ = true;
    for (auto &job : queue_)
        job->done = true; // nothing runs after the end
    queue_.clear();
    changed_.notify_all();
}

void GuiThread::stopOwnThread()
{
    GuiThread &gui = instance();
    if (!gui.own_.joinable())
        return;
    if (gui.isGuiThread()) {
        gui.own_.detach(); // exit from a window's callback: nothing to join
        return;
    }
    gui.post([] { QCoreApplication::quit(); });
    gui.own_.join();
}

void GuiThread::detachFromApplication()
{
    GuiThread &gui = instance();
    WindowRegistry::destroyAll();
    delete gui.notifier_;
    std::lock_guard<std::mutex> lock(gui.mutex_);
    gui.notifier_ = nullptr;
    gui.stopped_ = true;
    gui.changed_.notify_all();
}

bool GuiThread::isGuiThread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // After the stop even the former GUI thread gets false, so its calls go to enqueue, which
    // drops them, instead of running at once.
    return ready_ && !stopped_ && guiId_ == std::this_thread::get_id();
}

void GuiThread::enqueue(const std::shared_ptr<Job> &job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        job->done = true;
        return;
    }
    queue_.push_back(job);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void GuiThread::runBlocking(const std::function<void()> &work)
{
    if (isGuiThread()) {
        work();
        return;
    }
    auto job = std::make_shared<Job>();
    job->run = work;
    job->blocking = true;
    enqueue(job);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return job->done; });
}

void GuiThread::post(std::function<void()> work)
{
    if (isGuiThread()) {
        work();
        return;
    }
    auto job = std::make_shared<Job>();
    job->run = std::move(work);
    enqueue(job);
}

void GuiThread::drain()
{
    // The read resets the counter before the queue is looked at, so a job queued later raises a
    // new wake-up.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            // The lock ends before the job runs, because the job may itself call isGuiThread or
            // post, which take the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty())
                return;
            job = queue_.front();
            queue_.pop_front();
            if (!queue_.empty()) {
                // A job may run a nested loop (a modal window): the jobs
                // behind it must still be served from there.
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
            }
        }
        try {
            job->run();
        } catch (...) {
            // The exported functions answer for their own failures.
        }
        // Reached after an exception too, so a blocked caller is still released.
        std::lock_guard<std::mutex> lock(mutex_);
        job->done = true;
        changed_.notify_all();
    }
}
