// The foreground window's title, class, process and executable on a real X server.
#include <unistd.h>

#include "platform/linux/x11_foreground_window.h"
#include "tests/platform/platform_fixture.h"

namespace nelta::testing {
namespace {

TEST(X11ForegroundWindow, NamesTheActiveApplicationsWindowProcessAndExecutable) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--title", "Quarterly Report - Text App"});
    ASSERT_TRUE(text_app.ready());
    X11ForegroundWindow foreground;

    // The document may see its focus before the window manager has published it.
    std::optional<ForegroundWindowInfo> window;
    ASSERT_TRUE(eventually([&] {
        window = foreground.foreground();
        return window && window->process_id == static_cast<uint32_t>(text_app.pid());
    }));
    EXPECT_NE(window->id, 0u);
    EXPECT_EQ(window->title, "Quarterly Report - Text App");
    EXPECT_EQ(window->class_name, "NeltaTextApp");
    ASSERT_TRUE(window->process_id.has_value());
    EXPECT_EQ(*window->process_id, static_cast<uint32_t>(text_app.pid()));
    // The document runs in the Python interpreter.
    const std::string executable =
        std::filesystem::path(window->executable_path).filename().string();
    EXPECT_EQ(executable.rfind("python3", 0), 0u) << window->executable_path;
}

// A bare X window: a title only in WM_NAME as Latin-1 bytes (one of them not valid UTF-8), no
// _NET_WM_PID. Its process comes from the server's own record of the client.
TEST(X11ForegroundWindow, DecodesALatin1TitleAndFindsTheProcessWithoutItsPidProperty) {
    Display* display = desktop();
    ASSERT_NE(display, nullptr);
    auto connection = x11::Connection::open();
    ASSERT_TRUE(connection);
    Display* own = (*connection)->display();
    const Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 200, 100, 0, 0, 0);
    const std::string latin1_title = "Caf\xE9 - Menu";
    XChangeProperty(own, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1_title.data()),
                    static_cast<int>(latin1_title.size()));
    XClassHint hint{const_cast<char*>("bare"), const_cast<char*>("BareWindow")};
    XSetClassHint(own, window, &hint);
    XMapWindow(own, window);
    XSync(own, False);

    // Ask the window manager to activate it, as a pager would.
    XEvent activate{};
    activate.xclient.type = ClientMessage;
    activate.xclient.window = window;
    activate.xclient.message_type = XInternAtom(own, "_NET_ACTIVE_WINDOW", False);
    activate.xclient.format = 32;
    activate.xclient.data.l[0] = 2;  // from a pager: honoured at once
    XSendEvent(own, DefaultRootWindow(own), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &activate);
    XSync(own, False);

    X11ForegroundWindow foreground;
    std::optional<ForegroundWindowInfo> info;
    ASSERT_TRUE(eventually([&] {
        info = foreground.foreground();
        return info && info->id == window;
    }));
    EXPECT_EQ(info->title, "Caf\u00E9 - Menu");
    EXPECT_EQ(info->class_name, "BareWindow");
    ASSERT_TRUE(info->process_id.has_value());
    EXPECT_EQ(*info->process_id, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(info->executable_path, std::filesystem::read_symlink("/proc/self/exe").string());
    XDestroyWindow(own, window);
    XSync(own, False);
}

}  // namespace
}  // namespace nelta::testing
