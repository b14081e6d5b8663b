#pragma once

#include <cstdint>
#include <optional>

struct xcb_connection_t;

// The window manager's active window on X11, by its EWMH root properties,
// and the request that asks it to activate a window again.
class X11ActiveWindow {
public:
    // The application's own X11 connection; nullopt on another platform
    // (Wayland, offscreen) or without a display.
    static std::optional<X11ActiveWindow> OfApplication();
    X11ActiveWindow(xcb_connection_t *connection, uint32_t root) : connection_(connection), root_(root) {}

    // The window the window manager reports active; 0 when there is no
    // EWMH window manager or no active window.
    uint32_t ActiveWindow() const;
    // A _NET_ACTIVE_WINDOW request for the window, as a pager sends one
    // for the user's own action; false when nothing was sent.
    bool RequestActivation(uint32_t window) const;

private:
    uint32_t Atom(const char *name) const;
    uint32_t WindowProperty(uint32_t window, uint32_t property) const;

    xcb_connection_t *connection_;
    uint32_t root_;
};
