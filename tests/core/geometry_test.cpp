/*
 * Checks the arithmetic that turns pointer positions and selected rectangles into whole screen
 * pixels. Rounding comes first, because both the bar's placement and the snip region follow the
 * same rule for halves, huge values and NaN. A snip then passes through three steps: view
 * rectangle to screen area, choice of the monitor, and crop to that monitor. The last test covers
 * the size of the image given to text recognition. The functions are called with plain values, so
 * no window system is needed.
 */
#include "core/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace nelta {
namespace {

// Saturation has to be explicit: converting a double that is NaN or outside the 32-bit range to an
// integer is undefined in C++.
TEST(PixelRounding, HalvesAwayFromZeroSaturatingAndNaNIsZero) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::pair<double, int32_t> cases[] = {
        {0.5, 1},     {-0.5, -1},          {1.49, 1},           {-2.5, -3},
        {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {kInf, INT32_MAX}, {-kInf, INT32_MIN},
        {std::nan(""), 0},
    };
    for (const auto& [value, pixels] : cases) EXPECT_EQ(to_pixels(value), pixels) << value;
}

TEST(BarPlacement, UnderThePointerInsideItsMonitor) {
    struct Case {
        const char* name;
        PhysicalPoint cursor;
        std::vector<MonitorRect> monitors;
        double width;
        BarPosition expected;
    };
    // The tops are level but the right monitor is 360 pixels shorter, so a pointer right of x 1920
    // and below y 720 lies on neither. These cases test the choice of the nearest one.
    const std::vector<MonitorRect> two = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 1280, 720, 1.0}};
    // The bar starts half its width left of the cursor and 28 below it: 500 - 272 = 228 and 300 +
    // 28 = 328. It is then held 8 inside the sides, so the rightmost x is 1920 - 544 - 8 = 1368,
    // and above the bottom limit, 1620 - 380 x 1.5 = 1050. When the monitor is too narrow, the
    // right limit (500 - 544 - 8 = -52) falls left of the left one, and the left limit of 8 wins.
    const Case cases[] = {
        {"centred under the cursor", {500, 300}, two, 544, {228, 328}},
        {"right edge stays 8 inside", {1915, 300}, {{0, 0, 1920, 1080, 1.0}}, 544, {1368, 328}},
        {"bottom keeps 380 x scale above the bottom", {800, 1400}, {{0, 0, 2880, 1620, 1.5}}, 816, {392, 1050}},
        {"below the shorter monitor, nearer the taller one", {1925, 900}, two, 544, {1368, 700}},
        {"below the shorter monitor, nearer to it", {3000, 760}, two, 544, {2648, 340}},
        {"monitor narrower than bar + 16", {100, 100}, {{0, 0, 500, 1080, 1.0}}, 544, {8, 128}},
        {"no monitors: unclamped", {-100.5, 10}, {}, 544, {-373, 38}},
        {"negative coordinates", {-1000, -500}, {{-1920, -1080, 1920, 1080, 1.0}}, 544, {-1272, -472}},
        {"cursor outside everything picks the nearest", {1920 + 1280 + 10, -10}, two, 544, {2648, 18}},
        {"equal distances: the earlier monitor wins", {1920, -10}, two, 544, {1368, 18}},
        {"halves round away from zero", {0.5, 0}, {}, 0, {1, 28}},
        {"saturates to 32 bits", {1e12, -1e12}, {}, 0, {INT32_MAX, INT32_MIN}},
        {"NaN gives 0", {std::nan(""), 5}, {}, 544, {0, 33}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place_bar(c.cursor, c.monitors, c.width), c.expected);
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct RegionCase {
    const char* scenario;
    int32_t overlay_x, overlay_y;
    SnipRequest request;
    ScreenArea expected;
};

// Offsets are scaled and rounded before the overlay's origin is added: -2 x 1.25 = -2.5 becomes
// -3, and 10 - 3 = 7, whereas rounding the sum 7.5 would give 8. The addition must saturate as
// well, since an offset already at the 32-bit maximum still gets 100 added. Sizes are unsigned,
// reach up to the 32-bit unsigned maximum and are at least 1, so a region is never empty.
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
    // Index into `monitors` that the choice must return; the crop is then computed against that
    // entry.
    size_t monitor;
    ScreenArea crop;
};

TEST(SnipRegion, CapturedFromTheMonitorHoldingTheCentreAndCutAtItsEdge) {
    const MonitorRect left{0, 0, 1920, 1080, 1};
    const MonitorRect right{1920, 0, 1920, 1080, 1};
    const MonitorRect primary{0, 0, 1920, 1080, 1};
    const MonitorRect west{-1280, 56, 1280, 1024, 1};
    // The centre decides: 1800 + 400 / 2 = 2000 is on the right monitor, 1700 + 200 = 1900 on the
    // left one, where only 1920 - 1700 = 220 columns remain. A monitor's right edge is exclusive,
    // so a centre at exactly 1920 belongs to its neighbour. Unlike the bar's placement, a centre
    // outside all monitors takes the first one, not the nearest, and the region is moved to start
    // inside it.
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
    // Without monitors there is no index to return, so callers must check the result before using
    // it.
    EXPECT_FALSE(monitor_for_region({}, {0, 0, 1, 1}));
}

TEST(RecognitionImageSize, SmallSnipsAreEnlargedAndLargeOnesFitTheEngine) {
    // Pairs on both sides of each threshold: heights below 300 are tripled, those from 300 to 699
    // doubled, and from 700 on left as they are.
    const std::pair<uint32_t, uint32_t> factors[] = {{1, 3},   {200, 3}, {299, 3}, {300, 2},
                                                     {699, 2}, {700, 1}, {800, 1}};
    for (auto [height, factor] : factors) EXPECT_EQ(upscale_factor(height), factor) << height;

    EXPECT_EQ(fit_within({4000, 300}, 4000), (ImageSize{4000, 300}));
    // Both sides shrink by the factor that brings the longer one to the limit: 4000 / 5000 = 0.8,
    // so 1000 becomes 800. The next case does the same for a tall image, 9000 to 3000 and 300 to
    // 100.
    EXPECT_EQ(fit_within({5000, 1000}, 4000), (ImageSize{4000, 800}));
    EXPECT_EQ(fit_within({300, 9000}, 3000), (ImageSize{100, 3000}));
    EXPECT_EQ(fit_within({10000, 1}, 100), (ImageSize{100, 1}));  // never below one pixel
}

}  // namespace
}  // namespace nelta
