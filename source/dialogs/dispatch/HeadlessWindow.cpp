/*
 * Blocks a waiter until a close; a close that comes first makes the wait return immediately.
 */
#include "HeadlessWindow.h"

void HeadlessWindow::closeWindow()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    closedChanged_.notify_all();
}

void HeadlessWindow::waitUntilClosed()
{
    std::unique_lock<std::mutex> lock(mutex_);
    closedChanged_.wait(lock, [this] { return closed_; });
}
