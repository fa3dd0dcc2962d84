// Plain geometry shared by the window shell and the screen services (physical pixels).
#pragma once

#include <cstdint>

namespace nelta {

struct PhysicalPoint {
    double x = 0;
    double y = 0;
};

struct MonitorRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double scale = 1.0;  // device pixels per logical pixel
};

}  // namespace nelta
