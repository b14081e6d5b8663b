/*
 * Passes typed PINs to one serving thread under a single lock and condition. Once a run reports
 * the window as over, later items are dropped, but serving goes on until Finish delivers the
 * result.
 */
#include "drivers/dialog/DialogWorkQueue.h"

#include <utility>

void DialogWorkQueue::Post(Item item)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (windowOver_ || finished_)
        return; // item wipes itself here
    items_.push_back(std::move(item));
    changed_.notify_all();
}

void DialogWorkQueue::Finish(int windowResult)
{
    std::lock_guard<std::mutex> hold(lock_);
    finished_ = true;
    windowResult_ = windowResult;
    changed_.notify_all();
}

int DialogWorkQueue::Serve(const Runner &run)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return finished_ || !items_.empty(); });
        if (items_.empty() || windowOver_ || finished_) {
            items_.clear();
            if (finished_)
                return windowResult_;
            continue;
        }
        Item item = std::move(items_.front());
        items_.pop_front();
        // Run without the lock, so that Post and Finish need not wait for the token work.
        hold.unlock();
        const bool open = run(item);
        hold.lock();
        if (!open) {
            windowOver_ = true;
            items_.clear();
        }
    }
}
