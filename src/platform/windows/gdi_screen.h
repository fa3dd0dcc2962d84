// Monitors through EnumDisplayMonitors (primary first, with their scale) and pixels through GDI:
// the area is copied from the screen's device context and read as a top-down 32-bit bitmap.
#pragma once

#include "platform/screen.h"

namespace nelta {

class GdiScreen : public Screen {
public:
    Result<std::vector<MonitorRect>> monitors() override;
    Result<RgbaImage> capture(const ScreenArea& area) override;
};

}  // namespace nelta
