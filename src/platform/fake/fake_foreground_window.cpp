/*
 * Answers foreground() with a copy of the window last given to set(), and counts the query even
 * when there is none.
 */
#include "platform/fake/fake_foreground_window.h"

namespace nelta {

void FakeForegroundWindow::set(std::optional<ForegroundWindowInfo> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
}

size_t FakeForegroundWindow::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::optional<ForegroundWindowInfo> FakeForegroundWindow::foreground() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return window_;
}

}  // namespace nelta
