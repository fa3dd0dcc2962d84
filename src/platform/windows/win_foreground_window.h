// The foreground window: its title, class, process and the process's image path.
#pragma once

#include "platform/foreground_window.h"

namespace nelta {

class WinForegroundWindow : public ForegroundWindow {
public:
    std::optional<ForegroundWindowInfo> foreground() override;
};

}  // namespace nelta
