/*
 * Checks arguments in the public window calls, then hands them unchanged to the virtual
 * *_checked_* methods, which do the work. A rejected call returns its failure without reaching the
 * implementation.
 */
#include "platform/shell.h"

#include <cmath>

namespace nelta {
namespace {

// The finite test is needed for infinity, which is greater than 0; NaN fails too.
bool positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

Status Shell::create_window(const WindowOptions& options) {
    const bool sizes_ok = positive(options.width) && positive(options.height) &&
                          (!options.min_width || positive(*options.min_width)) &&
                          (!options.min_height || positive(*options.min_height));
    // Negative coordinates pass, as a monitor may lie left of or above the primary one.
    const bool position_ok =
        !options.position || (std::isfinite(options.position->x) && std::isfinite(options.position->y));
    if (options.label.empty() || !sizes_ok || !position_ok) return fail("invalid window options");
    return create_checked_window(options);
}

Status Shell::move_window(const std::string& label, PhysicalPoint position) {
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) return fail("invalid window position");
    return move_checked_window(label, position);
}

Status Shell::resize_window(const std::string& label, double width, double height, bool physical) {
    if (!positive(width) || !positive(height)) return fail("invalid window size");
    return resize_checked_window(label, width, height, physical);
}

Status Shell::present_near_pointer(const std::string& label, const NearPointerPlacement& place) {
    // Calling an empty std::function would throw, so it is refused here.
    if (!place) return fail("no placement for the window");
    return present_checked_near_pointer(label, place);
}

}  // namespace nelta
