// A foreground window set by the test; counts queries (the pipeline asks more than once per read).
#pragma once

#include <mutex>

#include "platform/foreground_window.h"

namespace nelta {

class FakeForegroundWindow : public ForegroundWindow {
public:
    // None: no foreground window (the default).
    void set(std::optional<ForegroundWindowInfo> window);
    size_t queries() const;

    std::optional<ForegroundWindowInfo> foreground() override;

private:
    mutable std::mutex mutex_;
    std::optional<ForegroundWindowInfo> window_;
    size_t queries_ = 0;
};

}  // namespace nelta
