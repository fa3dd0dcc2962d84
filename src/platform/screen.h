// The monitors and their pixels, for the snip: the dragged region is captured from the screen.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/geometry.h"
#include "platform/rgba_image.h"
#include "util/result.h"

namespace nelta {

// A rectangle of the virtual screen in physical pixels; x and y may be negative (a monitor left
// of or above the primary one).
struct ScreenArea {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const ScreenArea&) const = default;
};

class Screen {
public:
    virtual ~Screen() = default;

    // Monitors in physical pixels with their scale, primary first; fails with the reason.
    virtual Result<std::vector<MonitorRect>> monitors() = 0;
    // The area's pixels (exact size, alpha 255); fails: empty, off the screen, display unreadable.
    virtual Result<RgbaImage> capture(const ScreenArea& area) = 0;
};

}  // namespace nelta
