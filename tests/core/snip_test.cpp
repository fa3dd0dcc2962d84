#include "core/snip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend_fixture.h"
#include "core/commands.h"
#include "core/snip_geometry.h"
#include "core/windows.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::BackendApp;
using testing::ScriptedBackend;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct RegionCase {
    const char* scenario;
    int32_t overlay_x, overlay_y;
    SnipRequest request;
    ScreenArea expected;
};

TEST(SnipRegion, ViewRectangleBecomesScreenPixels) {
    const RegionCase cases[] = {
        {"one monitor at 150 %", 0, 0, {100, 50, 200, 40, 1.5}, {150, 75, 300, 60}},
        {"overlay starting left of the primary monitor",
         -1920,
         -200,
         {100, 250, 30, 20, 1},
         {-1820, 50, 30, 20}},
        {"halves round away from zero", 0, 0, {0.5, -0.5, 2.5, 1.5, 1}, {1, -1, 3, 2}},
        {"negative view offsets at 125 %, halves away from zero",
         10,
         10,
         {-2, -6, 4, 4, 1.25},
         {7, 2, 5, 5}},
        {"NaN offsets add nothing, NaN sizes become 1",
         40,
         60,
         {kNaN, kNaN, kNaN, kNaN, 1},
         {40, 60, 1, 1}},
        {"zero and negative sizes become 1", 0, 0, {5, 5, 0, -30, 2}, {10, 10, 1, 1}},
        {"huge products clamp to the 32-bit range",
         100,
         -100,
         {1e12, -1e12, 1e12, 10, 1},
         {kMax, kMin, std::numeric_limits<uint32_t>::max(), 10}},
        {"infinite scale",
         0,
         0,
         {1, 1, 1, 1, std::numeric_limits<double>::infinity()},
         {kMax, kMax, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snip_region(c.overlay_x, c.overlay_y, c.request), c.expected) << c.scenario;
    }
}

struct CropCase {
    const char* scenario;
    std::vector<MonitorRect> monitors;
    ScreenArea region;
    size_t monitor;
    ScreenArea crop;
};

TEST(SnipRegion, CapturedFromTheMonitorHoldingTheCentreAndCutAtItsEdge) {
    const MonitorRect left{0, 0, 1920, 1080, 1};
    const MonitorRect right{1920, 0, 1920, 1080, 1};
    const MonitorRect primary{0, 0, 1920, 1080, 1};
    const MonitorRect west{-1280, 56, 1280, 1024, 1};
    const CropCase cases[] = {
        // The part left of the seam is not captured: the crop starts at the monitor's edge and
        // keeps the region's size where the monitor has room.
        {"across the seam, centre on the right monitor",
         {left, right},
         {1800, 100, 400, 50},
         1,
         {1920, 100, 400, 50}},
        {"across the seam, centre on the left monitor",
         {left, right},
         {1700, 100, 400, 50},
         0,
         {1700, 100, 220, 50}},
        {"centre exactly on the seam belongs to the right monitor",
         {left, right},
         {1900, 0, 40, 10},
         1,
         {1920, 0, 40, 10}},
        {"region reaching past the right monitor's right edge is cut there",
         {left, right},
         {3780, 500, 100, 20},
         1,
         {3780, 500, 60, 20}},
        {"monitor left of the primary, negative coordinates",
         {primary, west},
         {-300, 500, 100, 100},
         1,
         {-300, 500, 100, 100}},
        {"centre outside every monitor falls back to the first",
         {primary, west},
         {-1000, -500, 100, 100},
         0,
         {0, 0, 100, 100}},
        {"region past the bottom right corner keeps one pixel",
         {primary},
         {5000, 5000, 10, 10},
         0,
         {1919, 1079, 1, 1}},
    };
    for (const auto& c : cases) {
        const auto chosen = monitor_for_region(c.monitors, c.region);
        ASSERT_TRUE(chosen) << c.scenario;
        EXPECT_EQ(*chosen, c.monitor) << c.scenario;
        EXPECT_EQ(crop_to_monitor(c.region, c.monitors[*chosen]), c.crop) << c.scenario;
    }
    EXPECT_FALSE(monitor_for_region({}, {0, 0, 1, 1}));
}

// Public: the failure table arranges each case through a reference to the fixture.
class SnipFlow : public ::testing::Test {
public:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        install_snip(fake.app, registry);
        create_bar_window(fake.app);
    }
    void TearDown() override {
        fake.app.wait_idle();
        ::testing::internal::GetCapturedStderr();
    }

    void sign_in() {
        fake.app.state().session.set(
            Session{"access-1", "refresh-1", "me@x.y", fake.clock.monotonic_now() + 1h});
    }
    // Two monitors, the second left of the primary at 150 %, and the overlay spread over both.
    void open_overlay() {
        const std::vector<MonitorRect> monitors{{0, 0, 1920, 1080, 1.5},
                                                {-1920, 0, 1920, 1080, 1.5}};
        fake.shell.set_monitors(monitors);
        fake.screen.set_monitors(monitors);
        show_snip_overlay(fake.app);
        fake.shell.clear_records();
    }
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        std::optional<Result<Json>> answer;
        registry.dispatch(fake.app, name, args, "snip", nullptr,
                          [&](const Result<Json>& r) { answer.emplace(r); });
        fake.app.wait_idle();
        return answer.value();
    }
    std::string log_text() { return testing::read_file(fake.root.path() / "config" / "nelta.log"); }
    bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }
    // Every event and window operation, in order, as "event name" or "label op".
    std::vector<std::string> history() {
        std::vector<std::string> out;
        for (const Json& r : fake.shell.records()) {
            if (r.contains("event"))
                out.push_back(r["event"].get<std::string>());
            else if (r.contains("op"))
                out.push_back(r["window"].get<std::string>() + " " + r["op"].get<std::string>());
        }
        return out;
    }
    static Json drag(double x, double y, double w, double h, double scale) {
        return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"scale", scale}};
    }

    ScriptedBackend backend;
    BackendApp fake{backend.url()};
    CommandRegistry registry;
};

TEST_F(SnipFlow, ReadsTheRecognisedTextOfTheDraggedArea) {
    open_overlay();
    fake.ocr.set_lines({{"Snipped words here", 0, 0, 300, 40}});

    ASSERT_TRUE(call("snip_capture", drag(100, 50, 200, 40, 1.5)));

    // The overlay's top-left is the west monitor's (-1920, 0); the drag is 150, 75, 300 x 60 in.
    ASSERT_EQ(fake.screen.captures().size(), 1u);
    EXPECT_EQ(fake.screen.captures()[0], (ScreenArea{-1770, 75, 300, 60}));
    const auto& images = fake.ocr.images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].height, 180u);  // below 300 pixels high: enlarged three times
    const std::vector<std::string> expected{"snip hide", "nelta:read", "bar show"};
    const auto seen = history();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3), expected);
    const Json read = fake.shell.events("nelta:read").at(0)["payload"];
    EXPECT_EQ(read, (Json{{"text", "Snipped words here"}, {"source", "Screen snip"}}));
    EXPECT_TRUE(logged("snip: region 100.0,50.0 200.0x40.0 @1.5"));
    EXPECT_TRUE(logged("snip: captured 300x60"));
    EXPECT_TRUE(logged("snip: local OCR 18 chars"));
    EXPECT_FALSE(fake.shell.window("snip")->visible);
}

TEST_F(SnipFlow, FailuresReachTheBarTheLogAndTheCaller) {
    struct Case {
        const char* scenario;
        std::function<void(SnipFlow&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"screen unreadable", [](SnipFlow& t) { t.fake.screen.fail_with("display gone"); },
         "screen capture: display gone"},
        {"engine finds only blanks and the cloud returns no text",
         [](SnipFlow& t) {
             t.fake.ocr.set_lines({{"   ", 0, 0, 10, 10}});
             t.sign_in();
             t.backend.reply("POST /functions/v1/ocr", 200, R"({"text":" \n "})");
         },
         "No text found in that area."},
        {"one local word and signed out",
         [](SnipFlow& t) {
             t.fake.ocr.set_lines({{"Alone", 0, 0, 10, 10}});
         },
         "signin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        open_overlay();
        c.arrange(*this);
        const auto answer = call("snip_capture", drag(10, 10, 100, 30, 1));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        EXPECT_TRUE(logged("snip: failed: " + c.message + "\n"));
        const auto errors = fake.shell.events("nelta:read-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["payload"], c.message);
        EXPECT_TRUE(fake.shell.events("nelta:read").empty());
        EXPECT_TRUE(fake.shell.window("bar")->visible);
        EXPECT_FALSE(fake.shell.window("snip")->visible);
        fake.screen.fail_with(std::nullopt);
        fake.app.state().session.set(std::nullopt);
        hide_bar(fake.app);
    }
}

TEST_F(SnipFlow, WithoutTheOverlayNothingHappens) {
    const auto answer = call("snip_capture", drag(10, 10, 100, 30, 1));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no overlay");
    EXPECT_TRUE(fake.screen.captures().empty());
    EXPECT_TRUE(fake.shell.events().empty());
    EXPECT_FALSE(logged("snip:"));
    EXPECT_TRUE(call("snip_cancel"));  // no window to hide is still a success
}

TEST_F(SnipFlow, CancelHidesTheOverlayWithoutCaptureOrEvent) {
    open_overlay();
    ASSERT_TRUE(fake.shell.window("snip")->visible);
    ASSERT_TRUE(call("snip_cancel"));
    EXPECT_FALSE(fake.shell.window("snip")->visible);
    EXPECT_TRUE(fake.screen.captures().empty());
    EXPECT_TRUE(fake.shell.events().empty());
    EXPECT_FALSE(logged("snip: region"));

    ASSERT_TRUE(call("snip_open"));
    EXPECT_TRUE(fake.shell.window("snip")->visible);
    EXPECT_TRUE(fake.shell.window("snip")->focused);
}

}  // namespace
}  // namespace nelta
