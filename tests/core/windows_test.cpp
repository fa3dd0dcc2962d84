/*
 * Drives the hub, snip overlay and bar functions against a FakeApp, then checks what its fake
 * shell recorded: window operations, events and final window state. The tests set up monitors,
 * cursor and failures on the shell first, call one function, and read the records back. Records
 * accumulate, so tests that count or order operations clear them after setup. Messages on standard
 * error are captured around the call and compared whole.
 */
#include "core/windows.h"
#include "core/capture.h"
#include "core/read_session.h"
#include "core/commands.h"
#include "core/subsystems.h"
#include "tests/common/shell_contract.h"

#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;

TEST(Windows, OpenHubSwitchesAnOpenHubInsteadOfCreatingASecond) {
    FakeApp fake;
    open_hub(fake.app, "stats");
    open_hub(fake.app, "settings");
    const auto ops = fake.shell.window_ops("settings");
    // The operations of both calls are counted together: one create in the list means the second
    // open_hub reused the window. The tab event is likewise sent once, for the second call only.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0]["op"], "create");
    EXPECT_EQ(ops[0]["width"], 1180);
    EXPECT_EQ(ops[0]["minWidth"], 760);
    EXPECT_EQ(ops[1]["op"], "show");
    EXPECT_EQ(ops[3]["op"], "focus");
    const auto tabs = fake.shell.events("nelta:hub-tab");
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0]["target"], "settings");
    EXPECT_EQ(tabs[0]["payload"], "settings");
}

TEST(Windows, AccessibilitySettingsOpenTheDesktopsOwnOrSayWhyNot) {
    FakeApp fake;
    CommandRegistry registry;
    install_subsystems(fake.app, registry);
    // The callback fills answer by reference, so wait_idle must come before the dereference;
    // reading the optional while still empty would be undefined behaviour.
    const auto call = [&](const Json& args) {
        std::optional<Result<Json>> answer;
        registry.dispatch(fake.app, "open_accessibility_settings", args, "bar", {},
                          [&](const Result<Json>& r) { answer = r; });
        fake.app.wait_idle();
        return *answer;
    };
    ASSERT_TRUE(call({{"pane", "screen"}}));
    EXPECT_EQ(fake.shell.records().back(), (Json{{"open", "accessibility settings"}}));

    fake.shell.fail_accessibility_settings("Nelta can't open the accessibility settings on this desktop.");
    const auto refused = call(Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Nelta can't open the accessibility settings on this desktop.");
}

TEST(Windows, SnipOverlayCoversTheUnionOfMonitors) {
    FakeApp fake;
    // The left monitor spans x -1280 to 0 and y 200 to 1224, the right one x 0 to 2560 and y 0 to
    // 1440. Their union starts at -1280,0 and measures 2560 + 1280 = 3840 by 1440; the 1.5 scale
    // does not enter into it.
    fake.shell.set_monitors({{-1280, 200, 1280, 1024, 1.0}, {0, 0, 2560, 1440, 1.5}});
    ::testing::internal::CaptureStderr();
    show_snip_overlay(fake.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "snip: overlay shown at -1280,0 3840x1440\n");
    const auto snip = fake.shell.window("snip");
    ASSERT_TRUE(snip);
    EXPECT_TRUE(snip->visible);
    EXPECT_TRUE(snip->focused);
    EXPECT_EQ(snip->geometry.position.x, -1280);
    EXPECT_EQ(snip->geometry.width, 3840);
    EXPECT_EQ(snip->geometry.height, 1440);

    // Without monitors the overlay falls back to a 1920 x 1080 screen at the origin.
    FakeApp bare;
    ::testing::internal::CaptureStderr();
    show_snip_overlay(bare.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "snip: overlay shown at 0,0 1920x1080\n");
}

}  // namespace
}  // namespace nelta

namespace nelta {
namespace {

TEST(ShowBar, PlacesShowsAndRaisesWithoutFocusOrKeepsPositionWithoutCursor) {
    testing::FakeApp fake;
    fake.app.create_state(default_settings(), std::nullopt);
    create_bar_window(fake.app);
    fake.shell.set_monitors({{0, 0, 1920, 1080, 1.0}});
    fake.shell.set_cursor(PhysicalPoint{500, 300});
    fake.shell.clear_records();
    show_bar(fake.app);
    std::vector<std::string> ops;
    for (const auto& op : fake.shell.window_ops("bar")) ops.push_back(op["op"]);
    EXPECT_EQ(ops, (std::vector<std::string>{"move", "show", "always_on_top", "always_on_top", "raise"}));
    auto bar = fake.shell.window("bar");
    EXPECT_TRUE(bar->visible);
    EXPECT_FALSE(bar->focused);
    EXPECT_EQ(bar->geometry.position.x, 228);

    // With no cursor position there is nothing to place the bar by, so the first operation is the
    // show, with no move ahead of it.
    fake.shell.set_cursor(std::nullopt);
    fake.shell.clear_records();
    show_bar(fake.app);
    EXPECT_EQ(fake.shell.window_ops("bar").at(0)["op"], "show");

    // hide_bar clears playing and hides; audio is restored only when it was ducked.
    int restores = 0;
    // The count covers all three hides below, of which exactly one may restore audio. The first
    // two run before this test assigns a read session.
    fake.app.restore_other_audio = [&] { ++restores; };
    hide_bar(fake.app);
    fake.app.state().settings.with([](Settings& s) { s.duckAudio = true; });
    hide_bar(fake.app);
    fake.app.reads = make_read_session(fake.app);
    fake.app.reads->set_playing(true);
    hide_bar(fake.app);
    fake.app.wait_idle();
    EXPECT_EQ(restores, 1);
    EXPECT_FALSE(fake.app.reads->playing());
    EXPECT_FALSE(fake.shell.window("bar")->visible);
}

TEST(ShellContract, SizesAndPositionsAreCheckedBeforeAnyWindowIsTouched) {
    testing::FakeApp fake;
    fake.app.create_state(default_settings(), std::nullopt);
    create_bar_window(fake.app);
    // Creating the bar leaves records of its own, which would upset the count of one below.
    fake.shell.clear_records();
    testing::expect_arguments_checked(fake.shell, "bar");
    // Only the valid resize reached the window.
    EXPECT_EQ(fake.shell.window_ops("bar").size(), 1u);
}

TEST(ShowBar, ShowFailureIsLogged) {
    testing::FakeApp fake;
    create_bar_window(fake.app);
    // Failures are switched on only after the bar exists, so it is showing the window that fails,
    // not creating it.
    fake.shell.fail_window_ops("bar");
    ::testing::internal::CaptureStderr();
    show_bar(fake.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bar show failed: window operation failed\n");
}

}  // namespace
}  // namespace nelta
