// A virtual screen whose every pixel has a colour computed from its coordinates (pixel_at), so a
// test can tell exactly which area was captured, on any monitor layout (negative positions too).
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "platform/screen.h"

namespace nelta {

class FakeScreen : public Screen {
public:
    // The colour of the virtual-screen pixel (x, y): R and G are the low bytes of x and y, B holds
    // their next four bits each, alpha is 255.
    static std::array<uint8_t, 4> pixel_at(int32_t x, int32_t y);

    // One 1920x1080 monitor at (0, 0), scale 1, until set.
    void set_monitors(std::vector<MonitorRect> monitors);
    // While set, listing and capturing fail with this text.
    void fail_with(std::optional<std::string> error);

    std::vector<ScreenArea> captures() const;  // every area asked for, failed ones included

    Result<std::vector<MonitorRect>> monitors() override;
    // Fails like the real one for areas that are empty or reach outside the bounding box of the
    // monitors (the virtual screen).
    Result<RgbaImage> capture(const ScreenArea& area) override;

private:
    mutable std::mutex mutex_;
    std::vector<MonitorRect> monitors_{MonitorRect{0, 0, 1920, 1080, 1.0}};
    std::optional<std::string> error_;
    std::vector<ScreenArea> captures_;
};

}  // namespace nelta
