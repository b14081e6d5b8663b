#include "X11ActiveWindow.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>

namespace {

// The source indication of a pager, which window managers honour without
// their focus-stealing rules: the user is only brought back where they were.
constexpr uint32_t kSourcePager = 2;

} // namespace

std::optional<X11ActiveWindow> X11ActiveWindow::OfApplication()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return std::nullopt;
    return X11ActiveWindow(connection, screen->root);
}

uint32_t X11ActiveWindow::Atom(const char *name) const
{
    // Only an atom some client made: without a window manager there is none.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const uint32_t atom = reply ? reply->atom : static_cast<uint32_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

uint32_t X11ActiveWindow::WindowProperty(uint32_t window, uint32_t property) const
{
    if (property == XCB_ATOM_NONE)
        return 0;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
    uint32_t value = 0;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
    std::free(reply);
    return value;
}

uint32_t X11ActiveWindow::ActiveWindow() const
{
    // An EWMH window manager names its check window on the root and on
    // that window itself.
    const uint32_t check = Atom("_NET_SUPPORTING_WM_CHECK");
    const uint32_t wm = WindowProperty(root_, check);
    if (wm == 0 || WindowProperty(wm, check) != wm)
        return 0;
    return WindowProperty(root_, Atom("_NET_ACTIVE_WINDOW"));
}

bool X11ActiveWindow::RequestActivation(uint32_t window) const
{
    const uint32_t active = Atom("_NET_ACTIVE_WINDOW");
    if (window == 0 || active == XCB_ATOM_NONE)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = active;
    event.data.data32[0] = kSourcePager;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection_);
    return true;
}
