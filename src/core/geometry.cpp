/*
 * Does the pixel arithmetic for placing the bar and for cutting a snip out of the screen, and
 * holds no state. Positions are added up in double or 64-bit integers and saturated to 32 bits at
 * the end, because an origin plus a size can exceed the 32-bit range. snip_region turns a dragged
 * rectangle into screen pixels; monitor_for_region and crop_to_monitor work on such a region.
 */
#include "core/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nelta {
namespace {

constexpr double kBarMargin = 8;
constexpr double kBarCursorGap = 28;
constexpr double kBarRoomBelow = 380;  // logical pixels the bar may grow to below its top

// The right and bottom edges lie outside, so with monitors side by side at 0 and 1920, x = 1920
// belongs to the second alone.
bool contains(const MonitorRect& m, PhysicalPoint p) {
    return p.x >= m.x && p.x < double(m.x) + m.width && p.y >= m.y && p.y < double(m.y) + m.height;
}

double squared_distance(const MonitorRect& m, PhysicalPoint p) {
    const auto axis = [](double v, double start, double length) {
        if (v < start) return start - v;
        if (v > start + length) return v - (start + length);
        return 0.0;
    };
    const double dx = axis(p.x, m.x, m.width);
    const double dy = axis(p.y, m.y, m.height);
    return dx * dx + dy * dy;
}

// The list must not be empty. On a tie the earlier monitor stays, and the reference returned
// points into the caller's list.
const MonitorRect& monitor_for(PhysicalPoint cursor, const std::vector<MonitorRect>& monitors) {
    for (const auto& m : monitors) {
        if (contains(m, cursor)) return m;
    }
    const MonitorRect* nearest = &monitors.front();
    for (const auto& m : monitors) {
        if (squared_distance(m, cursor) < squared_distance(*nearest, cursor)) nearest = &m;
    }
    return *nearest;
}

int32_t clamp_to_int32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

uint32_t scaled_size(double value, double scale) {
    const double product = std::round(value * scale);
    // NaN fails every comparison, so it lands here too.
    if (!(product >= 1)) return 1;
    if (product >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(product);
}

}  // namespace

int32_t to_pixels(double value) {
    if (std::isnan(value)) return 0;
    // Clamped before rounding: std::round of an infinity stays infinite.
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::round(std::clamp(value, kMin, kMax)));
}

// On a 1920 x 1080 monitor at the origin with scale 1, a cursor at (1900, 1000) and a bar 544 wide
// give x = 1628, pulled back to 1920 - 544 - 8 = 1368, and y = 1028, raised to 1080 - 380 = 700.
BarPosition place_bar(PhysicalPoint cursor, const std::vector<MonitorRect>& monitors,
                      double bar_width) {
    double x = cursor.x - 0.5 * bar_width;
    double y = cursor.y + kBarCursorGap;
    if (!monitors.empty()) {
        const MonitorRect& m = monitor_for(cursor, monitors);
        const double left = double(m.x) + kBarMargin;
        // With a bar wider than the monitor the right limit would fall left of the left one; the
        // max lets the left edge win.
        const double right = std::max(double(m.x) + m.width - bar_width - kBarMargin, left);
        const double top = double(m.y) + kBarMargin;
        const double bottom = std::max(double(m.y) + m.height - kBarRoomBelow * m.scale, top);
        // Written out rather than std::clamp so a NaN passes through to the NaN rule below.
        x = x < left ? left : (x > right ? right : x);
        y = y < top ? top : (y > bottom ? bottom : y);
    }
    return BarPosition{to_pixels(x), to_pixels(y)};
}

ScreenArea snip_region(int32_t overlay_x, int32_t overlay_y, const SnipRequest& request) {
    // The offset is rounded before the overlay's origin is added: x = 100.5 at scale 1.5 is
    // 150.75, so 151, and an overlay at -1920 puts it at -1769.
    return ScreenArea{
        clamp_to_int32(int64_t{overlay_x} + to_pixels(request.x * request.scale)),
        clamp_to_int32(int64_t{overlay_y} + to_pixels(request.y * request.scale)),
        scaled_size(request.w, request.scale),
        scaled_size(request.h, request.scale),
    };
}

std::optional<size_t> monitor_for_region(const std::vector<MonitorRect>& monitors,
                                         const ScreenArea& region) {
    if (monitors.empty()) return std::nullopt;
    const int64_t cx = int64_t{region.x} + region.width / 2;
    const int64_t cy = int64_t{region.y} + region.height / 2;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const MonitorRect& m = monitors[i];
        if (m.x <= cx && cx < int64_t{m.x} + m.width && m.y <= cy && cy < int64_t{m.y} + m.height)
            return i;
    }
    return 0;
}

ScreenArea crop_to_monitor(const ScreenArea& region, const MonitorRect& monitor) {
    // A monitor of zero size still yields the one-pixel crop at its origin.
    const int64_t mw = std::max<int64_t>(monitor.width, 1);
    const int64_t mh = std::max<int64_t>(monitor.height, 1);
    // Held to mw - 1 so that at least one pixel column remains. On a monitor 1920 wide at 0, a
    // region at -10 and 100 wide moves to 0 and stays 100 wide, while one at 1900 is cut to 20.
    const int64_t left = std::clamp<int64_t>(int64_t{region.x} - monitor.x, 0, mw - 1);
    const int64_t top = std::clamp<int64_t>(int64_t{region.y} - monitor.y, 0, mh - 1);
    const int64_t width = std::max<int64_t>(std::min<int64_t>(region.width, mw - left), 1);
    const int64_t height = std::max<int64_t>(std::min<int64_t>(region.height, mh - top), 1);
    return ScreenArea{clamp_to_int32(monitor.x + left), clamp_to_int32(monitor.y + top),
                      static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

uint32_t upscale_factor(uint32_t height) {
    if (height < 300) return 3;
    if (height < 700) return 2;
    return 1;
}

ImageSize fit_within(ImageSize size, uint32_t limit) {
    if (size.width <= limit && size.height <= limit) return size;
    const float f =
        static_cast<float>(limit) / static_cast<float>(std::max(size.width, size.height));
    const auto side = [f](uint32_t v) {
        // 4000 x 3 with a limit of 1000 gives f = 0.25; the short side becomes 0.75, truncates to
        // 0 and is raised to 1.
        return std::max<uint32_t>(static_cast<uint32_t>(static_cast<float>(v) * f), 1);
    };
    return ImageSize{side(size.width), side(size.height)};
}

}  // namespace nelta
