#pragma once

#include <QString>

#include <cstdint>

// Gives the focus back after the last dialog to the window that was active
// when the first one opened, whichever application it belongs to.
class WindowActivation {
public:
    virtual ~WindowActivation() = default;
    // A dialog opens over an empty stack.
    virtual void noteActiveWindow() = 0;
    virtual void reactivate(bool stackEmpty) = 0;
};

// On X11 the window manager's active window (EWMH _NET_ACTIVE_WINDOW) is
// remembered and asked for again; on Wayland, offscreen or without an EWMH
// window manager nothing is remembered and nothing is asked.
class HostWindowActivation : public WindowActivation {
public:
    void noteActiveWindow() override;
    void reactivate(bool stackEmpty) override;
    // The remembered window as text ("0x..."); empty when none.
    const QString &appToActivate() const { return m_strAppToActive; }

private:
    QString m_strAppToActive;
    uint32_t previous_ = 0;
};
