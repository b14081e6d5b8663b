#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/SecureBuffer.h"

// Hands the PINs typed in a window from the framework's GUI thread to the
// thread that opened the window and holds the token. The callback posts and
// returns at once; the opening thread runs the items one at a time until
// the window call has returned. Items left over are wiped unrun.
class DialogWorkQueue {
public:
    struct Item {
        SecureBuffer first;  // the PIN, or the old PIN of a change
        SecureBuffer second; // the new PIN of a change
    };
    // Runs one item; false when the window is over (closed, or a locked
    // alert is up), so that later items are dropped.
    using Runner = std::function<bool(Item &)>;

    void Post(Item item);
    // The window call has returned with this result.
    void Finish(int windowResult);
    // Serves items until Finish; returns the window result.
    int Serve(const Runner &run);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    bool windowOver_ = false;
    bool finished_ = false;
    int windowResult_ = 0;
};
