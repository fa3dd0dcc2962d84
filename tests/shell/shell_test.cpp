// The shell's pieces that can be checked inside one process: the desktop entries, window state,
// the tray menu, the instance socket and the bridge's refusal of pages that are not ours (a real
// web page in a real web engine).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QWebChannel>
#include <QWebEnginePage>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shell/desktop_entries.h"
#include "shell/qt_shell.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/view_scheme.h"
#include "shell/web_bridge.h"
#include "shell/window_state.h"

namespace nelta {
namespace {

// Checks the text of the desktop files as plain functions, and the window state, tray, instance
// socket and web bridge as live objects. The live ones need the single QApplication that main
// creates before the tests run. Work that finishes through the event loop goes through wait_for,
// which handles events on the test's own thread until a condition holds. Tests that touch files do
// so in a TempDir, which is removed when it leaves scope, also after a failed ASSERT.
struct TempDir {
    TempDir() {
        // The process id keeps concurrent runs apart, and the counter keeps apart the directories
        // made within one run.
        path = std::filesystem::temp_directory_path() /
               ("shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path);
        // This replaces the mode that the umask left, so other users can't enter the directory.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
    static inline int counter = 0;
};

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file that can't be opened reads as empty text, so a missing file shows up as a failed
// comparison.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the event loop until done() or a generous limit passes.
bool wait_for(const std::function<bool()>& done, int limit_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time limit, so a result that arrives in the last round
    // still counts.
    while (!done()) {
        if (timer.elapsed() > limit_ms) return false;
        // This handles pending events for up to 50 ms and returns early when there are none, so
        // the loop polls. Callbacks on this thread run inside this call.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// An Exec value is unescaped twice, first as a string and then as a quoted argument, so a dollar
// or quote needs two backslashes in the file. A percent is doubled because a single one starts a
// field code such as %u.
TEST(DesktopEntries, ExecPathIsQuotedAndEscaped) {
    EXPECT_EQ(quote_exec_path("/opt/nelta/nelta"), "\"/opt/nelta/nelta\"");
    // A space, a dollar, a percent and a quote must reach the launcher as part of one path.
    EXPECT_EQ(quote_exec_path("/a b/$x/50%/\"q\""), R"("/a b/\\$x/50%%/\\"q\\"")");
    // The option stands outside the quotes; inside them it would be part of the program's path.
    EXPECT_NE(autostart_entry("/usr/bin/nelta").find("Exec=\"/usr/bin/nelta\" --minimized\n"),
              std::string::npos);
    const std::string handler = scheme_handler_entry("/usr/bin/nelta");
    // The launcher puts the opened link in place of %u, which is a field code only outside quotes.
    EXPECT_NE(handler.find("Exec=\"/usr/bin/nelta\" %u\n"), std::string::npos);
    EXPECT_NE(handler.find("MimeType=x-scheme-handler/nelta;\n"), std::string::npos);
}

TEST(DesktopEntries, DefaultApplicationIsSetWithoutLosingOtherLines) {
    const std::string entry = "x-scheme-handler/nelta=com.tarnwick.nelta.desktop;";
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"empty file", "", "[Default Applications]\n" + entry + "\n"},
        {"replaces an older handler",
         "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/nelta=old.desktop\n"
         "[Added Associations]\nimage/png=viewer.desktop\n",
         "[Default Applications]\ntext/html=firefox.desktop\n" + entry +
             "\n[Added Associations]\nimage/png=viewer.desktop\n"},
        {"adds to the section when it ends before another",
         "[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\na/b=c.desktop\n",
         "[Default Applications]\ntext/html=firefox.desktop\n" + entry +
             "\n[Added Associations]\na/b=c.desktop\n"},
        {"adds the section when missing", "[Added Associations]\na/b=c.desktop\n",
         "[Added Associations]\na/b=c.desktop\n[Default Applications]\n" + entry + "\n"},
    };
    // Whole texts are compared, so a lost or moved line fails as well as a wrong entry. An old
    // handler is replaced where it stood, and a new one goes at the end of its section, before the
    // next heading.
    for (const auto& c : cases) {
        EXPECT_EQ(with_default_application(c.before, kSchemeMimeType, kDesktopFileName), c.after)
            << c.name;
    }
}

TEST(DesktopEntries, AccessibilitySettingsOfTheDesktopsWeKnow) {
    using Command = std::optional<std::vector<std::string>>;
    // The input is a list of desktop names separated by colons, so ubuntu:GNOME matches through
    // its second name.
    const std::pair<std::string, Command> cases[] = {
        {"GNOME", Command({"gnome-control-center", "universal-access"})},
        {"ubuntu:GNOME", Command({"gnome-control-center", "universal-access"})},
        {"KDE", Command({"systemsettings", "kcm_access"})},
        {"XFCE", Command({"xfce4-accessibility-settings"})},
        {"", std::nullopt},
        {"sway", std::nullopt},
        {"GNOMEISH:KDEX", std::nullopt},  // whole names only
    };
    for (const auto& [desktop, command] : cases) EXPECT_EQ(accessibility_settings_command(desktop), command) << desktop;
}

TEST(DesktopEntries, RegistrationAndAutostartWriteTheUsersFiles) {
    TempDir dir;
    // Both roots lie in the temporary directory and don't exist yet, so the calls must create the
    // folders they need and the user's real settings stay untouched.
    const DesktopDirs dirs{dir.path / "config", dir.path / "data"};
    ASSERT_TRUE(register_scheme_handler(dirs, "/usr/bin/nelta"));
    EXPECT_EQ(read(dirs.data_home / "applications" / kDesktopFileName),
              scheme_handler_entry("/usr/bin/nelta"));
    EXPECT_NE(read(dirs.config_home / "mimeapps.list").find("x-scheme-handler/nelta="),
              std::string::npos);

    const auto autostart = dirs.config_home / "autostart" / kDesktopFileName;
    ASSERT_TRUE(set_autostart(dirs, "/usr/bin/nelta", true));
    EXPECT_EQ(read(autostart), autostart_entry("/usr/bin/nelta"));
    ASSERT_TRUE(set_autostart(dirs, "/usr/bin/nelta", false));
    // Switching autostart off removes the file instead of marking it disabled, and a file that is
    // already gone counts as success.
    EXPECT_FALSE(std::filesystem::exists(autostart));
    EXPECT_TRUE(set_autostart(dirs, "/usr/bin/nelta", false)) << "disabling twice is fine";
}

TEST(WindowState, EntriesAreKeptPerLabelAndBadOnesIgnored) {
    TempDir dir;
    const WindowStateStore store(dir.path);
    const SavedWindowState hub{10, 20, 1180, 940, false, false, true, true};
    // A negative position is valid and must come back unchanged, unlike the zero width further
    // down.
    const SavedWindowState onboarding{-5, 7, 640, 560, true, false, false, true};
    store.save("settings", hub);
    // Both labels share one file, so this save has to keep the entry written just before it.
    store.save("onboarding", onboarding);
    EXPECT_EQ(store.load("settings"), hub);
    EXPECT_EQ(store.load("onboarding"), onboarding);
    EXPECT_EQ(store.load("snip"), std::nullopt);

    // The file is valid JSON, but one entry has no width and the other has its x as text. Each is
    // refused as a whole, with no default filled in.
    write(dir.path / kWindowStateFile, R"({"settings": {"x": 1, "y": 2, "width": 0, "height": 5},
        "onboarding": {"x": "1", "y": 2, "width": 3, "height": 4}})");
    EXPECT_EQ(store.load("settings"), std::nullopt);
    EXPECT_EQ(store.load("onboarding"), std::nullopt);
    write(dir.path / kWindowStateFile, "not json");
    EXPECT_EQ(store.load("settings"), std::nullopt);
    store.save("settings", hub);  // a broken file is replaced, not appended to
    EXPECT_EQ(store.load("settings"), hub);

    // Without a directory, saving does nothing and loading finds nothing, and neither is an error
    // for the caller.
    const WindowStateStore nowhere(std::nullopt);
    nowhere.save("settings", hub);
    EXPECT_EQ(nowhere.load("settings"), std::nullopt);
}

TEST(Tray, MenuHasTheEntriesInOrderWithASeparatorBeforeQuit) {
    std::vector<std::string> chosen;
    int left_clicks = 0;
    Tray tray([&](const std::string& id) { chosen.push_back(id); }, [&] { ++left_clicks; });
    // The icon and the menu are used through pointers from here on, so the test can't go on if
    // building fails.
    ASSERT_TRUE(tray.build());
    EXPECT_EQ(tray.icon()->toolTip(), "Nelta");
    EXPECT_EQ(tray.icon()->objectName(), kTrayIconId);
    EXPECT_FALSE(tray.icon()->icon().isNull());

    std::vector<std::pair<std::string, std::string>> entries;
    for (QAction* action : tray.menu()->actions()) {
        // A separator has no id to compare, so it is written as "-" to give its place in the
        // expected list.
        entries.emplace_back(action->isSeparator() ? "-" : action->objectName().toStdString(),
                             action->text().toStdString());
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"home", "Home"},
        {"clipboard", "Read clipboard"},
        {"snip", "Snip and read"},
        {"settings", "Settings\u2026"},
        {"feedback", "Send feedback\u2026"},
        {"-", ""},
        {"quit", "Quit Nelta"}};
    EXPECT_EQ(entries, expected);

    // Triggering the actions directly needs no open menu, and the ids must arrive in menu order.
    for (QAction* action : tray.menu()->actions()) {
        if (!action->isSeparator()) action->trigger();
    }
    EXPECT_EQ(chosen, (std::vector<std::string>{"home", "clipboard", "snip", "settings", "feedback",
                                                "quit"}));

    // Only the primary button's click opens the hub; the menu button and double clicks do not.
    emit tray.icon()->activated(QSystemTrayIcon::Context);
    emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
    emit tray.icon()->activated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(left_clicks, 0);
    // Trigger is Qt's reason for a plain click; the signal is emitted by hand, so no real tray has
    // to be clicked.
    emit tray.icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(left_clicks, 1);
}

TEST(SingleInstance, ArgumentsReachTheRunningInstance) {
    TempDir dir;
    const auto socket = dir.path / "instance";
    EXPECT_FALSE(forward_to_running_instance(socket, {"--snip"})) << "nobody listens yet";

    std::vector<std::vector<std::string>> received;
    SingleInstanceServer server(
        [&](const std::vector<std::string>& args) { received.push_back(args); });
    ASSERT_TRUE(server.listen(socket));
    // The mask leaves out the owner's bits, so this only demands that group and others have no
    // access to the socket.
    EXPECT_EQ(std::filesystem::status(socket).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    // The client blocks on the acknowledgement, so it runs beside this thread's event loop.
    std::atomic<int> forwarded{-1};
    // The result starts at -1 so that "not finished" differs from 0 for refused and 1 for
    // delivered.
    std::thread client([&] {
        forwarded = forward_to_running_instance(socket, {"nelta://auth?code=x", "--snip", "ü"});
    });
    // Either side may finish first, so both are awaited. This must stay an EXPECT: an ASSERT would
    // return while the thread is still joinable, and destroying it then ends the whole process.
    EXPECT_TRUE(wait_for([&] { return forwarded != -1 && !received.empty(); }));
    client.join();
    EXPECT_EQ(forwarded, 1);
    // A message delivered twice would fail here, where a look at the first entry alone would miss
    // it.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (std::vector<std::string>{"nelta://auth?code=x", "--snip", "ü"}));
}

TEST(SingleInstance, AStaleSocketFileIsReplaced) {
    TempDir dir;
    const auto socket = dir.path / "instance";
    // An ordinary empty file is enough here: nobody answers at the path, yet the name is taken, so
    // listen has to clear it before it can bind.
    write(socket, "");  // left behind by an instance that ended without removing it
    EXPECT_FALSE(forward_to_running_instance(socket, {}));
    SingleInstanceServer server([](const std::vector<std::string>&) {});
    EXPECT_TRUE(server.listen(socket));
}

// The dots are resolved before the path is judged. /js/../css goes down one and up one and stays
// inside, while /js/../../x goes up once more and gets the empty string that means refusal.
TEST(ViewScheme, PathsStayInsideTheViews) {
    EXPECT_EQ(view_resource_path("/index.html"), ":/views/index.html");
    EXPECT_EQ(view_resource_path("/js/../css/app.css"), ":/views/css/app.css");
    EXPECT_EQ(view_resource_path("/../icons/nelta.svg"), "");
    EXPECT_EQ(view_resource_path("/js/../../x"), "");
    EXPECT_EQ(view_resource_path("relative.html"), "");
}

TEST(Bridge, APageOfAnotherSchemeCannotCall) {
    QtShell shell(std::nullopt);
    QWebEnginePage page(shell.profile());
    auto* bridge = new WebBridge(&page, "bar", shell);
    QWebChannel channel;
    // The name must match the one the script reads from c.objects, or the page finds no host to
    // call.
    channel.registerObject(QStringLiteral("nelta"), bridge);
    page.setWebChannel(&channel);

    // The page reports each answer in its title: "ok:<text>" or "err:<text>".
    const QString html = QStringLiteral(R"(<html><body><script>
        new QWebChannel(qt.webChannelTransport, (c) => {
            const host = c.objects.nelta;
            host.reply.connect((id, ok, text) => { document.title = (ok ? "ok:" : "err:") + text; });
            host.invoke(7, "hide_bar", "{}");
        });
    </script></body></html>)");
    // The HTML is given inline, and the address only sets the page's origin, so nothing has to
    // listen on that port.
    page.setHtml(html, QUrl(QStringLiteral("http://127.0.0.1:9/")));
    // The answer comes back through the web engine's own process, so events must be handled until
    // the title changes from whatever it was at first.
    ASSERT_TRUE(wait_for([&] {
        return page.title().startsWith("ok:") || page.title().startsWith("err:");
    })) << page.title().toStdString();
    // The whole text is compared, because an "err:" for some other reason would not show that the
    // caller's origin was refused.
    EXPECT_EQ(page.title().toStdString(), std::string("err:") + kRefusedCallerText);
}

}  // namespace
}  // namespace nelta

int main(int argc, char** argv) {
    // Qt WebEngine accepts custom schemes only before the application object exists, and the
    // sharing attribute below must also be set before it.
    nelta::register_view_scheme();
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
