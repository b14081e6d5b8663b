#pragma once

// A window on the open-dialog stack, as the dispatcher reaches it.
class StackedWindow {
public:
    virtual ~StackedWindow() = default;
    // PIN dialogs take the alerts of FrmAlert.
    virtual bool isPinDialog() const { return false; }
    virtual void alertMsg(int /*flag*/, int /*retryTimes*/) {}
    // Clears the window, ends its modal run and closes it.
    virtual void closeWindow() = 0;
};
