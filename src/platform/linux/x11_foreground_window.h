// The active window as the window manager announces it (_NET_ACTIVE_WINDOW), else the window
// with the input focus walked up to its top level; read on the calling thread's own connection.
#pragma once

#include "platform/foreground_window.h"

namespace nelta {

class X11ForegroundWindow : public ForegroundWindow {
public:
    std::optional<ForegroundWindowInfo> foreground() override;
};

}  // namespace nelta
