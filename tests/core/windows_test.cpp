#include "core/windows.h"

#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;

TEST(Windows, OpenHubSwitchesAnOpenHubInsteadOfCreatingASecond) {
    FakeApp fake;
    open_hub(fake.app, "stats");
    open_hub(fake.app, "settings");
    const auto ops = fake.shell.window_ops("settings");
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

TEST(Windows, SnipOverlayCoversTheUnionOfMonitors) {
    FakeApp fake;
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
