// Re-activation after a dialog on a real X server (Xvfb): with an EWMH
// window manager (openbox) the window of another application that was
// active when the dialog opened is active again after it; without a window
// manager nothing is remembered and nothing is asked.
//
//   x11_activation_test openbox|none [GTEST OPTIONS]
#include <gtest/gtest.h>

#include <poll.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QWindow>
#include <qguiapplication_platform.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HostWindowActivation.h"
#include "X11ActiveWindow.h"
#include "support/SpawnedProcess.h"

namespace {

using namespace std::chrono_literals;

bool g_withWindowManager = false;

// Another application on the display: its own connection, its own windows.
class OtherClient {
public:
    OtherClient() : connection_(xcb_connect(nullptr, nullptr))
    {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // The root's property changes wake the waits.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }
    ~OtherClient() { xcb_disconnect(connection_); }

    xcb_connection_t *connection() const { return connection_; }
    uint32_t root() const { return root_; }

    uint32_t NewWindow()
    {
        const uint32_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
        return window;
    }

    // The windows of a root property, read here, not through the framework.
    std::vector<uint32_t> RootWindows(const char *name)
    {
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root_, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
        std::vector<uint32_t> windows;
        if (reply) {
            const auto *values = static_cast<const uint32_t *>(xcb_get_property_value(reply));
            windows.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        std::free(atom);
        return windows;
    }
    uint32_t Active()
    {
        const std::vector<uint32_t> active = RootWindows("_NET_ACTIVE_WINDOW");
        return active.empty() ? 0 : active.front();
    }

    // Waits until the window manager manages the window (it is in the
    // client list): only then does it take requests for it.
    bool WaitManaged(uint32_t window)
    {
        return WaitFor([&] {
            const std::vector<uint32_t> clients = RootWindows("_NET_CLIENT_LIST");
            return std::find(clients.begin(), clients.end(), window) != clients.end();
        });
    }
    bool WaitActive(uint32_t window)
    {
        return WaitFor([&] { return Active() == window; });
    }
    // Asks the window manager to activate a window of this client's, again
    // each second until it does: a loaded window manager may pass over a
    // request that came before it finished managing the window.
    bool Activate(uint32_t window)
    {
        auto asked = std::chrono::steady_clock::time_point{};
        return WaitFor([&] {
            if (Active() == window)
                return true;
            if (std::chrono::steady_clock::now() - asked > 1s) {
                X11ActiveWindow(connection_, root_).RequestActivation(window);
                asked = std::chrono::steady_clock::now();
            }
            return false;
        });
    }

    // Serves Qt and this connection's events until done.
    bool WaitFor(const std::function<bool()> &done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents();
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            poll(&p, 1, 20);
            while (xcb_generic_event_t *event = xcb_poll_for_event(connection_))
                std::free(event);
        }
        return true;
    }

private:
    xcb_connection_t *connection_;
    uint32_t root_ = 0;
};

TEST(X11Activation, TheWindowActiveWhenTheDialogOpenedIsAskedForAfterTheLastOne)
{
    if (!g_withWindowManager)
        GTEST_SKIP() << "runs with the window manager";
    OtherClient other;
    const uint32_t host = other.NewWindow();
    ASSERT_TRUE(other.WaitManaged(host)) << "the window manager taking the host's window";
    ASSERT_TRUE(other.Activate(host)) << "the window manager activating the host's window";

    HostWindowActivation activation;
    activation.noteActiveWindow();
    EXPECT_EQ(activation.appToActivate(), QStringLiteral("0x%1").arg(host, 0, 16));

    QDialog dialog;
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(other.WaitActive(static_cast<uint32_t>(dialog.winId()))) << "the dialog becoming active";
    // The user went on elsewhere while the dialog was up.
    const uint32_t elsewhere = other.NewWindow();
    ASSERT_TRUE(other.WaitManaged(elsewhere)) << "the window manager taking the other window";
    ASSERT_TRUE(other.Activate(elsewhere)) << "the other window becoming active";
    dialog.hide();

    activation.reactivate(true);
    EXPECT_TRUE(other.WaitActive(host)) << "the host's window active again after the last dialog";
}

TEST(X11Activation, WithoutAWindowManagerNothingIsRememberedOrAsked)
{
    if (g_withWindowManager)
        GTEST_SKIP() << "runs without a window manager";
    OtherClient other;
    // Requests to the root come here, as to a window manager.
    const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    ASSERT_EQ(xcb_request_check(other.connection(), xcb_change_window_attributes_checked(
                                                        other.connection(), other.root(), XCB_CW_EVENT_MASK,
                                                        &redirect)),
              nullptr);
    other.NewWindow();

    HostWindowActivation activation;
    activation.noteActiveWindow();
    EXPECT_TRUE(activation.appToActivate().isEmpty());
    activation.reactivate(true);

    // A marker sent on the framework's own connection after it: the X
    // server keeps one connection's requests in order, so the first client
    // message here is the marker when nothing was asked before it.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_client_message_event_t marker{};
    marker.response_type = XCB_CLIENT_MESSAGE;
    marker.format = 32;
    marker.window = other.root();
    marker.type = XCB_ATOM_STRING;
    marker.data.data32[0] = 0x4D41524B;
    xcb_send_event(x11->connection(), 0, other.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&marker));
    xcb_flush(x11->connection());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool sawMarker = false;
    while (!sawMarker && std::chrono::steady_clock::now() < deadline) {
        pollfd p{xcb_get_file_descriptor(other.connection()), POLLIN, 0};
        poll(&p, 1, 100);
        while (xcb_generic_event_t *event = xcb_poll_for_event(other.connection())) {
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE && !sawMarker) {
                auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                EXPECT_EQ(message->data.data32[0], 0x4D41524Bu) << "a request before the marker";
                sawMarker = true;
            }
            std::free(event);
        }
    }
    EXPECT_TRUE(sawMarker) << "the marker reaching the root";
}

// The X server of the run, and the window manager when asked for.
class XServer {
public:
    bool Start(bool withWindowManager)
    {
        // Both end with the test, however it ends.
        if (!xvfb_.Start({"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/Xvfb", "-displayfd", "1",
                          "-nolisten", "tcp", "-screen", "0", "800x600x24"}))
            return false;
        std::string number;
        if (!xvfb_.ReadLine(&number, 30s) || number.empty())
            return false;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        if (!withWindowManager)
            return true;
        if (!wm_.Start({"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/openbox", "--sm-disable"}))
            return false;
        // Ready once it names its check window on the root.
        OtherClient client;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (WmReady(client))
                return true;
            pollfd p{xcb_get_file_descriptor(client.connection()), POLLIN, 0};
            poll(&p, 1, 100);
            while (xcb_generic_event_t *event = xcb_poll_for_event(client.connection()))
                std::free(event);
        }
        return false;
    }
    ~XServer()
    {
        wm_.Kill(SIGTERM);
        wm_.Wait();
        xvfb_.Kill(SIGTERM);
        xvfb_.Wait();
    }

private:
    // Its check window named on the root, and its client list there, which
    // it writes once it has taken the windows already mapped: from then on
    // it manages each new one.
    static bool WmReady(OtherClient &client)
    {
        return RootHas(client, "_NET_SUPPORTING_WM_CHECK") && RootHas(client, "_NET_CLIENT_LIST");
    }
    static bool RootHas(OtherClient &client, const char *name)
    {
        xcb_connection_t *c = client.connection();
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        bool found = false;
        if (atom && atom->atom != XCB_ATOM_NONE) {
            xcb_get_property_reply_t *reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, client.root(), atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            found = reply && reply->type == XCB_ATOM_WINDOW;
            std::free(reply);
        }
        std::free(atom);
        return found;
    }

    SpawnedProcess xvfb_;
    SpawnedProcess wm_;
};

} // namespace

// Qt's X11 platform connects to the session bus through libdbus, which keeps
// a buffer to the end; Qt's own threads hand memory to each other with locks
// that ThreadSanitizer cannot see, and it misreads the display locks of Xlib
// and XRender. None of it is ours.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6XcbQpa.so.6\n"
           "called_from_lib:libxcb.so.1\ncalled_from_lib:libdbus-1.so.3\ncalled_from_lib:libX11.so.6\n"
           "mutex:libX11.so.6\nmutex:libXrender.so.1\nmutex:libxcb.so.1\n";
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2 || (std::strcmp(argv[1], "openbox") != 0 && std::strcmp(argv[1], "none") != 0)) {
        std::fprintf(stderr, "usage: %s openbox|none [GTEST OPTIONS]\n", argv[0]);
        return 2;
    }
    g_withWindowManager = std::strcmp(argv[1], "openbox") == 0;
    XServer display;
    if (!display.Start(g_withWindowManager)) {
        std::fprintf(stderr, "could not start Xvfb%s\n", g_withWindowManager ? " and openbox" : "");
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Qt's threads without GLib's event loop, whose handovers
    // ThreadSanitizer cannot see.
    ::setenv("QT_NO_GLIB", "1", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
