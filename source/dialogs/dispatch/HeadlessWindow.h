#pragma once

#include <condition_variable>
#include <mutex>

#include "StackedWindow.h"

// A stack entry without a widget, for hosts without a display: the press-
// the-button and transaction calls still wait for FrmCloseWindow, so that a
// banking token can be confirmed on the token.
class HeadlessWindow : public StackedWindow {
public:
    void closeWindow() override;
    void waitUntilClosed();

private:
    std::mutex mutex_;
    std::condition_variable closedChanged_;
    bool closed_ = false;
};
