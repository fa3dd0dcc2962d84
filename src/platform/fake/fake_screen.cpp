/*
 * Serves captures from an imaginary desktop by computing each pixel instead of storing any. A
 * capture is logged, checked against the scripted error and the box around all monitors, then
 * filled through pixel_at, so a test can compute the expected bytes with the same function.
 */
#include "platform/fake/fake_screen.h"

#include <algorithm>
#include <limits>

namespace nelta {

std::array<uint8_t, 4> FakeScreen::pixel_at(int32_t x, int32_t y) {
    // Through unsigned so negative coordinates map to distinct, well-defined colours.
    const auto ux = static_cast<uint32_t>(x);
    const auto uy = static_cast<uint32_t>(y);
    // Twelve bits of each coordinate are used, so colours repeat every 4096 pixels. For (300, 20),
    // x is 0x12C: R is 44, G is 20, and B is 16 from the 1 in its upper half.
    return {static_cast<uint8_t>(ux & 0xFF), static_cast<uint8_t>(uy & 0xFF),
            static_cast<uint8_t>(((ux >> 8) & 0x0F) << 4 | ((uy >> 8) & 0x0F)), 255};
}

void FakeScreen::set_monitors(std::vector<MonitorRect> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void FakeScreen::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<ScreenArea> FakeScreen::captures() const {
    std::lock_guard lock(mutex_);
    return captures_;
}

Result<std::vector<MonitorRect>> FakeScreen::monitors() {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    return monitors_;
}

Result<RgbaImage> FakeScreen::capture(const ScreenArea& area) {
    std::lock_guard lock(mutex_);
    captures_.push_back(area);
    if (error_) return fail(*error_);
    if (area.width == 0 || area.height == 0) return fail("empty capture area");
    if (monitors_.empty()) return fail("no monitors");
    // 64-bit edges: a 32-bit origin plus a 32-bit size may not fit in 32 bits.
    int64_t left = std::numeric_limits<int64_t>::max(), top = left;
    // The edges start reversed, so the first monitor sets all four; the empty list has already
    // returned.
    int64_t right = std::numeric_limits<int64_t>::min(), bottom = right;
    for (const MonitorRect& m : monitors_) {
        left = std::min<int64_t>(left, m.x);
        top = std::min<int64_t>(top, m.y);
        right = std::max<int64_t>(right, int64_t{m.x} + m.width);
        bottom = std::max<int64_t>(bottom, int64_t{m.y} + m.height);
    }
    // Right and bottom edges are exclusive: on one 1920-wide monitor at 0, x 1900 with width 20
    // fits and width 21 fails. Gaps between monitors lie inside the box and can be captured.
    if (area.x < left || area.y < top || int64_t{area.x} + area.width > right ||
        int64_t{area.y} + area.height > bottom) {
        return fail("capture area outside the screen");
    }
    RgbaImage image{area.width, area.height, {}};
    // Starting with size_t keeps the product from being computed in 32 bits.
    image.pixels.reserve(size_t{area.width} * area.height * 4);
    for (uint32_t row = 0; row < area.height; ++row) {
        for (uint32_t col = 0; col < area.width; ++col) {
            const auto px =
                pixel_at(area.x + static_cast<int32_t>(col), area.y + static_cast<int32_t>(row));
            image.pixels.insert(image.pixels.end(), px.begin(), px.end());
        }
    }
    return image;
}

}  // namespace nelta
