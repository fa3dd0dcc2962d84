// Screen geometry without any OS call: where the bar goes, the snip's region of the screen and
// the image sizes recognition works at, and whole pixels from fractional ones. Physical pixels
// throughout, except where a view's own (logical) pixels are named.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/geometry.h"
#include "platform/screen.h"

namespace nelta {

// A whole pixel coordinate: halves round away from zero, the result saturates at the 32-bit
// signed range, and a value that is not a number is 0.
int32_t to_pixels(double value);

// The bar's width (logical pixels) before it has reported its own.
inline constexpr double kBarWidth = 544;

struct BarPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const BarPosition&) const = default;
};

// Where the bar goes for a cursor position: centred under the cursor, kept 8 pixels inside the
// cursor's (or the nearest) monitor and at least 380 x scale pixels above its bottom.
BarPosition place_bar(PhysicalPoint cursor, const std::vector<MonitorRect>& monitors,
                      double bar_width);

// The rectangle dragged in the overlay view (CSS pixels, origin at the overlay's top-left) and
// the view's device pixel ratio, exactly as the view sent them.
struct SnipRequest {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    double scale = 1;
};

// The region of the virtual screen under the dragged rectangle, for an overlay whose top-left is
// at (overlay_x, overlay_y). Each size is at least 1 (a zero, negative or NaN size becomes 1).
ScreenArea snip_region(int32_t overlay_x, int32_t overlay_y, const SnipRequest& request);

// The index of the monitor holding the region's centre, else 0 (the first listed); none for an
// empty list.
std::optional<size_t> monitor_for_region(const std::vector<MonitorRect>& monitors,
                                         const ScreenArea& region);

// The part of the region inside the monitor, in virtual-screen coordinates. A region that starts
// outside the monitor is moved to its nearest edge pixel; each size is at least 1.
ScreenArea crop_to_monitor(const ScreenArea& region, const MonitorRect& monitor);

// How much recognition enlarges a snip of this height: 3 below 300 pixels, 2 below 700, else 1.
uint32_t upscale_factor(uint32_t height);

struct ImageSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The size that keeps both sides within `limit` (f = limit ÷ longer side, in float, each side
// truncated and at least 1), or the size itself when it fits.
ImageSize fit_within(ImageSize size, uint32_t limit);

}  // namespace nelta
